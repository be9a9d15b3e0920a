/*
 * Builds every modal box of the program on QMessageBox, with plain-text content and explicit
 * English buttons, so neither the text nor the buttons depend on rich-text parsing or the system
 * language. ShowBox and AskYesNo share Run, which places the box at a given frame position or
 * centred on a screen before exec. ShowException builds its own box, titled with the stored
 * application title.
 */
#include "ui/MessageBoxes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace tv {

namespace {

// A function-local static, created on first use and shared by SetApplicationTitle and
// ApplicationTitle; it stays empty until a title is set.
QString& TitleStore() {
    static QString title;
    return title;
}

void Place(QMessageBox& box, std::optional<QPoint> topLeft) {
    // The size must be final before centring, because the centre offset uses the box's width and
    // height.
    box.adjustSize();
    if (topLeft) {
        MoveFrameTo(&box, *topLeft);
        return;
    }
    QScreen* screen =
        box.parentWidget() ? box.parentWidget()->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->geometry();
    box.move(area.x() + (area.width() - box.width()) / 2,
             area.y() + (area.height() - box.height()) / 2);
}

int Run(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
        bool yesNo, std::optional<QPoint> topLeft, QPushButton** yesOut) {
    QMessageBox box(icon, title, text, QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    if (yesNo) {
        QPushButton* yes = box.addButton(QStringLiteral("&Yes"), QMessageBox::YesRole);
        QPushButton* no = box.addButton(QStringLiteral("&No"), QMessageBox::NoRole);
        box.setDefaultButton(yes);
        box.setEscapeButton(no);
        *yesOut = yes;
        Place(box, topLeft);
        box.exec();
        // Yes gives 1; No or Escape gives 0, since Escape is routed to the No button.
        return box.clickedButton() == yes ? 1 : 0;
    }
    QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    Place(box, topLeft);
    box.exec();
    return 0;
}

}  // namespace

void MoveFrameTo(QWidget* window, const QPoint& topLeft) {
    window->move(topLeft);  // keeps Qt from centring the window when it is shown
    // winId creates the native window now, so windowHandle exists even before the first show and
    // the frame position can be set on it.
    window->winId();
    if (QWindow* handle = window->windowHandle())
        handle->setFramePosition(topLeft);
}

void ShowBox(QWidget* parent, BoxKind kind, const QString& text, std::optional<QPoint> topLeft) {
    const bool error = kind == BoxKind::Error;
    Run(parent, error ? QMessageBox::Critical : QMessageBox::Warning,
        error ? QStringLiteral("Error") : QStringLiteral("Warning"), text, false, topLeft, nullptr);
}

bool AskYesNo(QWidget* parent, BoxKind kind, const QString& text, std::optional<QPoint> topLeft) {
    const bool error = kind == BoxKind::Error;
    QPushButton* yes = nullptr;
    return Run(parent, error ? QMessageBox::Critical : QMessageBox::Warning,
               error ? QStringLiteral("Error") : QStringLiteral("Warning"), text, true, topLeft,
               &yes) == 1;
}

QString ExceptionText(const QString& message) {
    // For example, "Disk full" ends in "l", which sorts after ".", and becomes "Disk full.";
    // "Done." and "(code 5)" stay as they are.
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

void ShowException(QWidget* parent, const QString& message) {
    QMessageBox box(QMessageBox::Critical, ApplicationTitle(), ExceptionText(message),
                    QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
}

void SetApplicationTitle(const QString& title) {
    TitleStore() = title;
}
QString ApplicationTitle() {
    return TitleStore();
}

}  // namespace tv
