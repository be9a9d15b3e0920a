/*
 * Builds and runs the settings dialog for one work mode, with a small arrow stepper for its size
 * rate. TUpDown holds an integer clamped to its bounds and calls back only when a user click
 * changes it. TForm2 lays out fixed-geometry controls with the Russian design texts, switches to
 * English on request, and widens the new-width check box if its text does not fit. Open sets
 * EditedMode and EditedRecord, centres the dialog, loads the record through BtDefClick(false),
 * runs it modally and, on accept, writes back through StoreInto. Each stepper or slider change
 * passes through CalcVals, which refreshes the bitrate figures and reapplies the resize and deluxe
 * enabling rules.
 */
#include "ui/duSettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <algorithm>

#include "job/ModeLimits.h"
#include "ui/MessageBoxes.h"

namespace tv {

namespace {

// The widget is created as a child of parent, so Qt deletes it with the parent, and it gets a
// fixed design geometry.
template <typename W>
W* Make(QWidget* parent, int x, int y, int w, int h) {
    W* widget = new W(parent);
    widget->setGeometry(x, y, w, h);
    return widget;
}

// adjustSize fits the label to its text, so its width follows the font and the language.
QLabel* MakeLabel(QWidget* parent, int x, int y, const QString& text) {
    auto* l = new QLabel(text, parent);
    l->move(x, y);
    l->adjustSize();
    return l;
}

// A display-only figure: read-only and disabled, so the user can neither type in it nor focus it.
QLineEdit* MakeFigure(QWidget* parent, int x, int y, int w, int h) {
    auto* e = Make<QLineEdit>(parent, x, y, w, h);
    e->setReadOnly(true);
    e->setEnabled(false);
    return e;
}

// fromStdString reads each string as UTF-8.
QStringList ToQt(const std::vector<std::string>& list) {
    QStringList out;
    for (const std::string& s : list)
        out << QString::fromStdString(s);
    return out;
}

}  // namespace

// Auto-repeat keeps stepping while an arrow is held. NoFocus keeps the keyboard focus on the
// dialog's other controls.
TUpDown::TUpDown(QWidget* parent) : QWidget(parent) {
    up_ = new QToolButton(this);
    down_ = new QToolButton(this);
    for (QToolButton* b : {up_, down_}) {
        b->setAutoRepeat(true);
        b->setFocusPolicy(Qt::NoFocus);
    }
    up_->setArrowType(Qt::UpArrow);
    down_->setArrowType(Qt::DownArrow);
    connect(up_, &QToolButton::clicked, this, [this] { Step(1); });
    connect(down_, &QToolButton::clicked, this, [this] { Step(-1); });
}

void TUpDown::SetPosition(int p) {
    // The upper bound is max(min, max), which keeps std::clamp's lo <= hi rule. With min 5 and max
    // 3, any p becomes 5.
    position_ = std::clamp(p, min_, std::max(min_, max_));
}

void TUpDown::Step(int delta) {
    // A step that the bounds cancel runs no handler. At max 30, Step(1) leaves 30 and onClick is
    // not called.
    const int next = std::clamp(position_ + delta, min_, std::max(min_, max_));
    if (next == position_)
        return;
    position_ = next;
    if (onClick)
        onClick();
}

void TUpDown::resizeEvent(QResizeEvent*) {
    // An odd height gives the extra pixel to the down arrow: 23 splits into 11 and 12.
    const int half = height() / 2;
    up_->setGeometry(0, 0, width(), half);
    down_->setGeometry(0, half, width(), height() - half);
}

TForm2::TForm2(bool russianUI, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint) {
    // Design size and position; Open moves the dialog over the main window when it is given one.
    setFixedSize(273, 331);
    move(869, 328);
    QFont f = font();
    f.setPixelSize(11);
    setFont(f);
    setWindowTitle(QStringLiteral("Настройки"));

    GroupBox2 = Make<QGroupBox>(this, 8, 16, 113, 73);
    GroupBox2->setTitle(QStringLiteral("Общий битрейт"));
    Edit1 = MakeFigure(GroupBox2, 8, 32, 33, 21);
    Edit1->setMaxLength(32767);  // typing is impossible; text set here is never cut
    UpDown1 = Make<TUpDown>(GroupBox2, 41, 31, 17, 23);
    // Until a mode is loaded, the maximum is the larger of both modes' maxima. BtDefClick later
    // narrows it to the edited mode.
    UpDown1->SetMax(std::max(kPreviewLimits.SizeRateMax, kStandardLimits.SizeRateMax));
    Label1 = MakeLabel(GroupBox2, 64, 36, QStringLiteral("МБ/мин"));

    GroupBox1 = Make<QGroupBox>(this, 128, 16, 137, 73);
    GroupBox1->setTitle(QStringLiteral("Баланс качества"));
    Label3 = MakeLabel(GroupBox1, 8, 36, QStringLiteral("Видео"));
    TrackBar1 = Make<QSlider>(GroupBox1, 45, 22, 52, 41);
    TrackBar1->setOrientation(Qt::Horizontal);
    // Both modes share the balance range.
    static_assert(kPreviewLimits.BalanceMin == kStandardLimits.BalanceMin &&
                  kPreviewLimits.BalanceMax == kStandardLimits.BalanceMax);
    TrackBar1->setRange(kPreviewLimits.BalanceMin, kPreviewLimits.BalanceMax);
    // A page step and tick interval of 1 make each slider move one balance unit.
    TrackBar1->setPageStep(1);
    TrackBar1->setTickPosition(QSlider::TicksBothSides);
    TrackBar1->setTickInterval(1);
    Label4 = MakeLabel(GroupBox1, 99, 36, QStringLiteral("Аудио"));

    GroupBox3 = Make<QGroupBox>(this, 8, 104, 257, 73);
    GroupBox3->setTitle(QStringLiteral("Индивидуальные битрейты, кбит/сек"));
    // The whole group is disabled because it only shows computed figures.
    GroupBox3->setEnabled(false);
    Label2 = MakeLabel(GroupBox3, 16, 24, QStringLiteral("Видео"));
    BRvid = MakeFigure(GroupBox3, 11, 40, 50, 21);
    Label5 = MakeLabel(GroupBox3, 113, 24, QStringLiteral("Аудио"));
    BRaud = MakeFigure(GroupBox3, 103, 40, 50, 21);
    Label6 = MakeLabel(GroupBox3, 200, 24, QStringLiteral("Общий"));
    BRtot = MakeFigure(GroupBox3, 195, 40, 50, 21);

    GroupBox4 = Make<QGroupBox>(this, 8, 184, 257, 89);
    GroupBox4->setTitle(QStringLiteral("Изменение разрешения"));
    NewResMode = Make<QCheckBox>(GroupBox4, 16, 24, 121, 17);
    NewResMode->setText(QStringLiteral("Новая горизонталь"));
    NewRes = Make<QComboBox>(GroupBox4, 144, 22, 57, 21);
    NewRes->setEditable(false);
    Label7 = MakeLabel(GroupBox4, 208, 26, QStringLiteral("пикс."));
    DlxMode = Make<QCheckBox>(GroupBox4, 16, 56, 225, 17);
    DlxMode->setText(QStringLiteral("Режим SD-делюкс"));

    BtOk = Make<QPushButton>(this, 14, 288, 75, 25);
    BtOk->setText(QStringLiteral("Принять"));
    BtOk->setDefault(true);
    btCancel = Make<QPushButton>(this, 99, 288, 75, 25);
    btCancel->setText(QStringLiteral("Отменить"));
    BtDef = Make<QPushButton>(this, 185, 288, 75, 25);
    BtDef->setText(QStringLiteral("Сброс"));

    // The tab chain links neighbouring pairs. The stepper arrows take no focus and the figures are
    // disabled, so they stay out of it.
    QWidget* order[] = {BtDef, BtOk, btCancel, TrackBar1, NewResMode, NewRes, DlxMode};
    for (size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(order[i], order[i + 1]);

    connect(BtOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    // Defaults reloads the mode's limits defaults. Accept and Cancel end exec() through accept and
    // reject.
    connect(BtDef, &QPushButton::clicked, this, [this] { BtDefClick(true); });
    // SetPosition from code does not trigger this, so BtDefClick calls CalcVals itself at its end.
    UpDown1->onClick = [this] { CalcVals(); };
    // valueChanged also fires on setValue from code, so loading the slider recalculates too.
    connect(TrackBar1, &QSlider::valueChanged, this, [this] { CalcVals(); });
    // toggled also fires on setChecked from code, so loading the check boxes reapplies their
    // rules.
    connect(NewResMode, &QCheckBox::toggled, this, [this] { NewResModeClick(); });
    connect(DlxMode, &QCheckBox::toggled, this, [this] { DlxModeClick(); });

    FormCreate(russianUI);
}

void TForm2::FormCreate(bool russianUI) {
    if (!russianUI)
        ApplyEnglishTexts();
    // Runs after the English texts are applied, because the width needed depends on the text
    // shown.
    FitNewWidthText();
}

// Desktop fonts run wider than the design font: when the new-width check box cannot show its
// whole text, it grows and the list and its unit move right by as much as the group allows.
void TForm2::FitNewWidthText() {
    // Width missing beyond the design 121 pixels. A size hint of 140 gives a need of 19.
    const int need = NewResMode->sizeHint().width() - 121;
    if (need <= 0)
        return;
    // The unit label may move up to the group's inner edge, and the gap between the list and
    // the label may close from 7 to 4 pixels.
    const int extra = std::min(need, 251 - Label7->geometry().right() + 3);
    NewResMode->resize(121 + extra, 17);
    NewRes->move(144 + extra, 22);
    // The first 3 pixels of growth move only the list, narrowing the gap. Past that, the label
    // moves with it.
    Label7->move(208 + std::max(0, extra - 3), 26);
}

void TForm2::ApplyEnglishTexts() {
    btCancel->setText(QStringLiteral("Cancel"));
    BtDef->setText(QStringLiteral("Defaults"));
    BtOk->setText(QStringLiteral("Accept"));
    GroupBox1->setTitle(QStringLiteral("Quality balance"));
    Label3->setText(QStringLiteral("Video"));
    Label4->setText(QStringLiteral("Audio"));
    GroupBox2->setTitle(QStringLiteral("Total bitrate"));
    Label1->setText(QStringLiteral("MB/min"));
    GroupBox3->setTitle(QStringLiteral("Individual bitrates, Kbit/sec"));
    Label2->setText(QStringLiteral("Video"));
    Label5->setText(QStringLiteral("Audio"));
    Label6->setText(QStringLiteral("Total"));
    GroupBox4->setTitle(QStringLiteral("New resolution"));
    Label7->setText(QStringLiteral("pix."));
    NewResMode->setText(QStringLiteral("New width"));
    DlxMode->setText(QStringLiteral("SD deluxe mode"));
    // The English words have other widths, so each label is resized to its new text.
    for (QLabel* l : {Label1, Label2, Label3, Label4, Label5, Label6, Label7})
        l->adjustSize();
}

QPoint TForm2::CentredPosition(const QRect& mainFrame, const QSize& dialogFrame) {
    // Centre = main top + half the main height − half the dialog height. With y 100, height 601
    // and dialog height 300, that is 250.5, which rounds to 250.
    const long top =
        RoundHalfEven(mainFrame.height() / 2.0 + mainFrame.y() - dialogFrame.height() / 2.0);
    const long left =
        RoundHalfEven(mainFrame.width() / 2.0 + mainFrame.x() - dialogFrame.width() / 2.0);
    return QPoint(int(left), int(top));
}

void TForm2::CentreOver(const QWidget* mainWindow) {
    // Before its first showing the dialog has no frame yet; it gets the same decoration as
    // the main window.
    QSize outer = frameGeometry().size();
    // If the window is not created yet, or its frame equals its client size, no decoration is
    // known. The dialog then borrows the main window's: frame 816×639 over client 800×600 adds
    // 16×39.
    if (!testAttribute(Qt::WA_WState_Created) || outer == size()) {
        const QRect mf = mainWindow->frameGeometry();
        const QRect mg = mainWindow->geometry();
        outer = size() + QSize(mf.width() - mg.width(), mf.height() - mg.height());
    }
    MoveFrameTo(this, CentredPosition(mainWindow->frameGeometry(), outer));
}

bool TForm2::Open(int mode, const QString& caption, WorkModes& wm, QWidget* mainWindow) {
    EditedMode = mode;
    // The record must be set before loading, since BtDefClick reads values from it.
    EditedRecord = &wm[mode];
    setWindowTitle(caption);
    if (mainWindow)
        CentreOver(mainWindow);
    BtDefClick(false);
    const bool ok = exec() == QDialog::Accepted;
    // Only accept stores; after a cancel wm[mode] is unchanged.
    if (ok)
        StoreInto(wm[mode]);
    // Cleared so that later loads without Open fall back to the first-run values.
    EditedRecord = nullptr;
    return ok;
}

void TForm2::BtDefClick(bool fromDefaults) {
    // Any mode other than standard is treated as preview.
    const int mode = EditedMode == kStandard ? kStandard : kPreview;
    const ModeLimits& limits = LimitsOf(mode);
    // The first-run values are used when no record is being edited, and their width list is used
    // when the record's list is empty.
    WorkModes firstRun;
    SetDefaults(firstRun);
    const WMR& rec = EditedRecord ? *EditedRecord : firstRun[mode];
    const QStringList widths = ToQt(rec.ResList.empty() ? firstRun[mode].ResList : rec.ResList);

    // Preview has no SD deluxe mode.
    DlxMode->setVisible(mode == kStandard);
    if (mode == kPreview)
        DlxMode->setChecked(false);
    // A new minimum or maximum does not move the position; the loads below set it.
    UpDown1->SetMin(limits.SizeRateMin);
    UpDown1->SetMax(limits.SizeRateMax);
    NewRes->clear();
    NewRes->addItems(widths);
    if (fromDefaults) {
        TrackBar1->setValue(limits.BalanceDefault);
        UpDown1->SetPosition(limits.SizeRateDefault);
        NewRes->setCurrentIndex(limits.WidthIndexDefault);
        NewResMode->setChecked(limits.ResizeOnReset);
        if (mode == kStandard)
            DlxMode->setChecked(false);
    } else {
        TrackBar1->setValue(rec.Balance);
        UpDown1->SetPosition(rec.SizeRate);
        NewRes->setCurrentIndex(rec.ResIndex);
        NewResMode->setChecked(rec.ResizeOn != 0);
        if (mode == kStandard)
            DlxMode->setChecked(NewResMode->isChecked() && rec.CrfOn != 0);
    }
    if (mode == kStandard)
        DlxMode->setEnabled(NewResMode->isChecked());
    CalcVals();
}

void TForm2::CalcVals() {
    const int rate = UpDown1->Position();
    const int balance = TrackBar1->value();
    Bitrates b;
    // Preview shows the rate in tenths (position 25 shows "2.5"); any other mode shows the whole
    // number and uses the standard formula.
    if (EditedMode == 1) {
        Edit1->setText(QString::asprintf("%2.1f", rate / 10.0));
        b = PreviewBitrates(rate, balance);
    } else {
        Edit1->setText(QString::number(rate));
        b = StandardBitrates(rate, balance);
    }
    BRaud->setText(QString::number(b.Audio));
    BRtot->setText(QString::number(b.Total));
    // The dialog shows the video figure less 15 in both modes.
    BRvid->setText(QString::number(b.Total - b.Audio - 15));
    // Reapplies the enabling rules, so the list and the deluxe box follow the resize check box.
    NewResModeClick();
}

void TForm2::NewResModeClick() {
    if (NewResMode->isChecked()) {
        NewRes->setEnabled(true);
        DlxMode->setEnabled(true);
    } else {
        NewRes->setEnabled(false);
        // Unchecking deluxe fires toggled, so DlxModeClick shows the bitrate groups again.
        DlxMode->setChecked(false);
        DlxMode->setEnabled(false);
    }
}

void TForm2::DlxModeClick() {
    // While deluxe is checked, the three bitrate groups are hidden.
    const bool visible = !DlxMode->isChecked();
    GroupBox1->setVisible(visible);
    GroupBox2->setVisible(visible);
    GroupBox3->setVisible(visible);
}

void TForm2::StoreInto(WMR& mode) const {
    mode.SizeRate = uint8_t(UpDown1->Position());
    mode.Balance = uint8_t(TrackBar1->value());
    mode.ResIndex = uint8_t(NewRes->currentIndex());  // no selection (-1) is stored as 255
    mode.ResizeOn = NewResMode->isChecked() ? 1 : 0;
    // Only standard writes CrfOn; a preview record keeps its stored value.
    if (EditedMode == 2)
        mode.CrfOn = DlxMode->isChecked() ? 1 : 0;
}

}  // namespace tv
