/*
 * Draws the program's icons in code, with no image files. Each public function hands a drawing
 * lambda to Painted, which renders it twice, at 1x and 2x, into transparent pixmaps and gathers
 * both in one QIcon. The lambdas draw in logical units (0..16 for the glyphs, 0..32 for the
 * application icon), so one drawing serves both pixel densities.
 */
#include "ui/Glyphs.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace tv {

namespace {

// Renders paint at device scales 1 and 2. For size 16 the pixmaps are 16x16 and 32x32, and the
// painter is scaled by the same factor, so paint always sees a size-by-size canvas.
// setDevicePixelRatio lets QIcon pick the sharper copy on high-density screens.
template <typename Paint>
QIcon Painted(int size, Paint paint) {
    QIcon icon;
    for (int scale : {1, 2}) {
        QPixmap pm(size * scale, size * scale);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(scale, scale);
        paint(p);
        // The painter must end before the pixmap is tagged and copied into the icon.
        p.end();
        pm.setDevicePixelRatio(scale);
        icon.addPixmap(pm);
    }
    return icon;
}

}  // namespace

QIcon OpenGlyph() {
    return Painted(16, [](QPainter& p) {
        p.setPen(QPen(QColor(0x8a, 0x6a, 0x10), 1));
        p.setBrush(QColor(0xf0, 0xc8, 0x50));
        QPainterPath back;
        back.moveTo(1.5, 3.5);
        back.lineTo(6.5, 3.5);
        back.lineTo(7.5, 5.0);
        back.lineTo(13.5, 5.0);
        back.lineTo(13.5, 13.5);
        back.lineTo(1.5, 13.5);
        back.closeSubpath();
        p.drawPath(back);
        p.setBrush(QColor(0xfb, 0xe0, 0x80));
        QPolygonF front;
        front << QPointF(1.5, 13.5) << QPointF(4.0, 7.5) << QPointF(15.5, 7.5)
              << QPointF(13.5, 13.5);
        p.drawPolygon(front);
    });
}

QIcon SettingsGlyph() {
    return Painted(16, [](QPainter& p) {
        p.setPen(QPen(QColor(0x50, 0x50, 0x50), 1.5));
        for (int i = 0; i < 3; ++i)
            p.drawLine(QPointF(2, 3.5 + i * 4.5), QPointF(14, 3.5 + i * 4.5));
        p.setPen(QPen(QColor(0x20, 0x40, 0x80), 1));
        p.setBrush(QColor(0x60, 0x90, 0xe0));
        // Each knob is a 3x4 box centred on its line. For i = 1 the line lies at y 8.0 and the
        // knob spans x 9.0..12.0 and y 6.0..10.0.
        const double knobs[3] = {5.0, 10.5, 7.0};
        for (int i = 0; i < 3; ++i)
            p.drawRect(QRectF(knobs[i] - 1.5, 1.5 + i * 4.5, 3, 4));
    });
}

QIcon HelpGlyph() {
    return Painted(16, [](QPainter& p) {
        p.setPen(QPen(QColor(0x15, 0x4a, 0xa0), 1));
        p.setBrush(QColor(0x2f, 0x7a, 0xe0));
        p.drawEllipse(QRectF(1.0, 1.0, 14.0, 14.0));
        QFont f = p.font();
        f.setPixelSize(12);
        f.setBold(true);
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawText(QRectF(1.0, 1.0, 14.0, 14.0), Qt::AlignCenter, QStringLiteral("?"));
    });
}

QIcon AppIcon() {
    return Painted(32, [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x30, 0x30, 0x38));
        p.drawRoundedRect(QRectF(2, 5, 28, 22), 3, 3);
        p.setBrush(QColor(0xe8, 0xe8, 0xe8));
        for (int i = 0; i < 6; ++i) {
            p.drawRect(QRectF(4 + i * 4.4, 7, 2.2, 2.2));
            p.drawRect(QRectF(4 + i * 4.4, 22.8, 2.2, 2.2));
        }
        p.setBrush(QColor(0xf0, 0x80, 0x20));
        QPolygonF play;
        play << QPointF(12, 11) << QPointF(22, 16) << QPointF(12, 21);
        p.drawPolygon(play);
    });
}

}  // namespace tv
