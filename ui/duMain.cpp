/*
 * Builds and runs the main window. Controls are created in code at fixed pixel positions, given
 * texts in the system's language and filled from the settings file; Start hands the source and the
 * ticked modes to a JobRunner. A JobPresenter turns runner events into the status line, bar and
 * titles, a JobNotifier reports to the desktop, and the window itself reacts to the job's end and
 * to power-off. The constructor's order matters: the controls and the notifier must exist before
 * the language is applied, and the mode defaults must be set before the settings file is read.
 */
#include "ui/duMain.h"

#include <clocale>
#include <cstdio>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include "job/JobStart.h"
#include "job/SourceName.h"
#include "job/WorkFiles.h"
#include "platform/AvsLibrary.h"
#include "platform/desktop/HelpViewer.h"
#include "platform/desktop/Language.h"
#include "platform/desktop/Notifications.h"
#include "platform/desktop/Power.h"
#include "tessavel_version.h"
#include "ui/Glyphs.h"
#include "ui/JobNotifier.h"
#include "ui/JobPresenter.h"
#include "ui/MessageBoxes.h"
#include "ui/duSettings.h"
#include "workers/JobRunner.h"

namespace tv {

namespace {

// The caption without the version; the constructor appends the short version and, in debug mode, "
// debug".
const QString kDesignCaption = QStringLiteral("Tessavel GUI");
// Where the window stands until it is first shown; BoxPosition measures from this point before
// then.
const QPoint kDesignPosition(399, 47);

std::string Std(const QString& s) {
    return s.toStdString();
}
QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// Everything after the last '/', or the whole string when there is none: "/v/a.avi" gives "a.avi".
QString FileNamePart(const QString& path) {
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}
// Everything up to and including the last '/', or an empty string when there is none: "/v/a.avi"
// gives "/v/".
QString DirPart(const QString& path) {
    return path.left(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// ApplyControlTexts finds controls by the object name set here, and the parent takes ownership of
// the widget.
template <typename W>
W* Make(QWidget* parent, const char* name, int x, int y, int w, int h) {
    W* widget = new W(parent);
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(x, y, w, h);
    return widget;
}

void SetPixelFont(QWidget* w, int px) {
    QFont f = w->font();
    f.setPixelSize(px);
    w->setFont(f);
}

// A 25x25 button whose 16-pixel icon matches the logical size the glyphs are painted at.
QPushButton* GlyphButton(QWidget* parent, const char* name, int x, int y, const QIcon& icon) {
    auto* b = Make<QPushButton>(parent, name, x, y, 25, 25);
    b->setIcon(icon);
    b->setIconSize(QSize(16, 16));
    return b;
}

// Where a text of the window's language table goes.
enum class TextSlot {
    Title,   // a group's title
    Text,    // a label's or a button's text
    Hint,    // a tooltip
    Filter,  // the file-open dialog's filter (OpenVideoFilter)
};

// The window's own texts in both languages, by the object name of their control. The Russian
// column is the design; on a system that is not Russian the English one replaces it at start.
struct ControlText {
    const char* control;
    TextSlot slot;
    const char* russian;
    const char* english;
};

// Each control name must match an object name set in CreateControls, or the lookup in
// ApplyControlTexts fails its assertion. The filter row keeps the Windows "name|pattern" form, and
// QtFileFilter converts it.
constexpr ControlText kControlTexts[] = {
    {"OpenVideo", TextSlot::Filter, "Видеофайл (*.avi)|*.avi|Скрипт (*.avs)|*.avs",
     "Video (*.avi)|*.avi|Script (*.avs)|*.avs"},
    {"GroupBox1", TextSlot::Title, "Файл для кодирования (VFW/ACM)", "File to encode (VFW/ACM)"},
    {"OpenVideoBtn", TextSlot::Hint, "Выбрать видео", "Select a file"},
    {"GroupBox2", TextSlot::Title, "Информация о клипе (tags)", "Video information (tags)"},
    {"Label5", TextSlot::Text, "Автор:", "Author"},
    {"Label6", TextSlot::Text, "Название:", "Title"},
    {"Edit1", TextSlot::Hint, "Только латиница!", "English only!"},
    {"Edit2", TextSlot::Hint, "Только латиница!", "English only!"},
    {"GroupBox3", TextSlot::Title, "Режим работы", "Work mode"},
    {"ModePrev", TextSlot::Text, "Превью", "Preview"},
    {"ModeDX", TextSlot::Text, "Делюкс", "Deluxe"},
    {"ModeStd", TextSlot::Text, "Стандарт", "Standard"},
    {"SetPrev", TextSlot::Hint, "Настройки превью", "Preview mode settings"},
    {"SetStd", TextSlot::Hint, "Настройки стандартной", "Standard mode settings"},
    {"ShowHelp", TextSlot::Hint, "Показать справку", "Display help"},
    {"CheckBox3", TextSlot::Text, "Выключить компьютер после завершения",
     "Turn off the computer after encoding"},
};

// The source rule of a job, on the window's paths.
bool IsSource(const QString& path) {
    return IsSourceName(path.toStdString());
}

}  // namespace

// Reads the text as pairs of name and patterns: "Video (*.avi)|*.avi|Script (*.avs)|*.avs" gives
// "Video (*.avi);;Script (*.avs)". A name without "(" gets its patterns appended, with ';' turned
// into spaces: "Clips|*.avi;*.avs" gives "Clips (*.avi *.avs)". A trailing name with no patterns
// is dropped.
QString QtFileFilter(const QString& windowsFilter) {
    const QStringList parts = windowsFilter.split(QLatin1Char('|'));
    QStringList out;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString name = parts[i];
        const QString patterns = QString(parts[i + 1]).replace(QLatin1Char(';'), QLatin1Char(' '));
        if (!name.contains(QLatin1Char('(')))
            name += QStringLiteral(" (") + patterns + QLatin1Char(')');
        out << name;
    }
    return out.join(QStringLiteral(";;"));
}

// A fixed-size window with minimise and close buttons but no maximise button. The job runner and
// the presenter are created before the body runs.
TForm1::TForm1(const StartupOptions& options, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      openDocument_(options.openDocument),
      requestTerminate_(options.requestTerminate),
      runner_(std::make_unique<JobRunner>()),
      presenter_(std::make_unique<JobPresenter>()) {
    CreateControls();
    // ConnectRunner creates notifier_, which Internat below hands its texts to, so it must run
    // before step 4.
    ConnectRunner();
    setWindowIcon(AppIcon());

    // 1-2. State and paths.
    ExeDir = options.exeDir.isEmpty() ? Q(tv::ExeDir()) : options.exeDir;
    // ExeDir always ends in '/', like the folders that DirPart gives for LastDir.
    if (!ExeDir.endsWith(QLatin1Char('/')))
        ExeDir += QLatin1Char('/');
    Paths = ToolPaths::For(Std(ExeDir), Std(options.exeName));
    // The MP4 temporaries that a killed earlier copy was writing (the work folder is ours
    // alone while no other copy runs).
    if (options.soleCopy)
        RemoveListedTemporaries(Paths.workDir);

    // 3. Version and application title.
    FullVersion = GetVer();
    // Keeps the first three characters: a version "3.6.2" gives "3.6".
    ShortVersion = FullVersion.left(3);
    SetApplicationTitle(QStringLiteral("VOR ") + ShortVersion);
    setWindowIconText(ApplicationTitle());

    // 4. Language.
    Internat(RussianInterface());

    // 5. The frame server must be there; without it the program ends once the loop runs.
    CheckAVS();

    // 6. Numbers use "." for the whole run, whatever the regional settings.
    std::setlocale(LC_NUMERIC, "C");
    QLocale::setDefault(QLocale::c());

    // 7-9. Caption and debug switch.
    BaseCaption = kDesignCaption + QLatin1Char(' ') + ShortVersion;
    // Only the first argument switches debug mode, whatever its letter case, so "DEBUG" counts
    // too.
    if (!options.args.isEmpty() && options.args.first().toLower() == QLatin1String("debug")) {
        DebugMode = true;
        BaseCaption += QStringLiteral(" debug");
    }
    setWindowTitle(BaseCaption);

    // 10. File drops from file managers.
    setAcceptDrops(true);

    // 11. Mode settings: defaults, then the settings file.
    SetDefaults(WM);
    // The mode names come from the language table, indices 1 to 3. They are set after the defaults
    // and before the stored settings are read.
    WM[kPreview].ModeName = Texts.ModeNames[1];
    WM[kStandard].ModeName = Texts.ModeNames[2];
    WM[kDeluxe].ModeName = Texts.ModeNames[3];
    LoadSettingsFile();

    // A file named on the command line ("Open with" in a file manager) is taken as if dropped;
    // one that does not exist is no source.
    const QString arg = SourceArgument(options.args);
    if (!arg.isEmpty()) {
        // A "file:" URL is taken as it is; any other argument is a path, made absolute against the
        // current folder.
        const QUrl url = arg.startsWith(QLatin1String("file:"))
                             ? QUrl(arg)
                             : QUrl::fromLocalFile(QFileInfo(arg).absoluteFilePath());
        const bool exists = url.isLocalFile() && QFileInfo::exists(url.toLocalFile());
        // An empty list makes DropUrls clear the source, so a missing file also drops any source
        // restored from the settings file.
        DropUrls(exists ? QList<QUrl>{url} : QList<QUrl>{});
    }
}

// Examples: ("debug", "a.avi") gives "a.avi"; ("debug") gives an empty string; ("a.avi", "debug")
// gives "a.avi".
QString SourceArgument(const QStringList& args) {
    // "debug" counts only as the first argument; the file is the argument after it, else the
    // first one.
    const bool debug = !args.isEmpty() && args.first().toLower() == QLatin1String("debug");
    const int at = debug ? 1 : 0;
    return at < args.size() ? args[at] : QString();
}

TForm1::~TForm1() {
    // A job that still runs is halted (its processes ended, its work files removed) while the
    // controls it reports to still exist.
    runner_.reset();
}

uint8_t TForm1::AppState() const {
    return runner_->AppState();
}

void TForm1::ConnectRunner() {
    JobRunner* r = runner_.get();
    JobPresenter* p = presenter_.get();
    // The presenter hears every event first: the window's own reactions find it shown.
    p->Attach(r);
    connect(p, &JobPresenter::statusChanged, Label1, &QLabel::setText);
    connect(p, &JobPresenter::progressChanged, ProgressBar1, &QProgressBar::setValue);
    connect(p, &JobPresenter::appTitleChanged, this, [this](const QString& title) {
        SetApplicationTitle(title);
        setWindowIconText(title);
    });
    connect(p, &JobPresenter::captionChanged, this, &QWidget::setWindowTitle);
    connect(r, &JobRunner::jobFinished, this,
            [this](const JobFinishedEvent& e) { JobFinished(e); });
    connect(r, &JobRunner::powerOffRequested, this, [this] { PowerOff(); });
    // At the job's end the notifier asks whether this window is active, and it sends its desktop
    // notification only when the window is not.
    notifier_ =
        std::make_unique<JobNotifier>(std::make_unique<DesktopNotifier>(QLatin1String(kDesktopId)),
                                      [this] { return isActiveWindow(); });
    notifier_->Attach(r);
    // CheckBox3 stays usable during a job: its state counts when the job ends.
    connect(CheckBox3, &QCheckBox::toggled, r, &JobRunner::setPowerOff);
}

// All geometry is in pixels on a fixed 330x397 window, matching the 11- and 9-pixel fonts set
// here. The key filter at the end goes only on the children that exist by then, so every control
// must be built before that loop.
void TForm1::CreateControls() {
    setFixedSize(330, 397);
    move(kDesignPosition);
    SetPixelFont(this, 11);

    GroupBox1 = Make<QGroupBox>(this, "GroupBox1", 10, 9, 310, 55);
    OpenVideoBtn = GlyphButton(GroupBox1, "OpenVideoBtn", 10, 20, OpenGlyph());
    EditVideo = Make<QLineEdit>(GroupBox1, "EditVideo", 45, 22, 255, 21);
    EditVideo->setReadOnly(true);
    EditVideo->setFocusPolicy(Qt::ClickFocus);
    EditVideo->setAcceptDrops(false);
    // The read-only field takes the window's background colour, so it reads as a display rather
    // than an input.
    QPalette pal = EditVideo->palette();
    pal.setColor(QPalette::Base, pal.color(QPalette::Window));
    EditVideo->setPalette(pal);

    GroupBox2 = Make<QGroupBox>(this, "GroupBox2", 10, 75, 310, 71);
    Label5 = Make<QLabel>(GroupBox2, "Label5", 5, 20, 140, 15);
    Label5->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    SetPixelFont(Label5, 9);
    Edit1 = Make<QLineEdit>(GroupBox2, "Edit1", 10, 40, 140, 21);
    // Limits the field to 50 characters, the same length LoadSettingsFile cuts stored values to.
    Edit1->setMaxLength(50);
    Edit1->setAcceptDrops(false);
    Label6 = Make<QLabel>(GroupBox2, "Label6", 160, 20, 140, 15);
    Label6->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    SetPixelFont(Label6, 9);
    Edit2 = Make<QLineEdit>(GroupBox2, "Edit2", 160, 40, 140, 21);
    Edit2->setMaxLength(50);
    Edit2->setAcceptDrops(false);

    GroupBox3 = Make<QGroupBox>(this, "GroupBox3", 10, 160, 310, 100);
    // A bordered panel with a mode's check box and its glyph button.
    auto panel = [this](const char* name, int x, const char* boxName, QCheckBox** box,
                        const char* buttonName, QPushButton** button, const QIcon& icon) {
        auto* p = Make<QFrame>(GroupBox3, name, x, 20, 90, 70);
        p->setFrameStyle(QFrame::Panel | QFrame::Raised);
        *box = Make<QCheckBox>(p, boxName, 5, 5, 82, 17);
        *button = GlyphButton(p, buttonName, 30, 30, icon);
        return p;
    };
    // panel returns the frame and hands back the check box and button it makes through the
    // out-parameters; the three panels stand 100 pixels apart.
    Panel2 = panel("Panel2", 10, "ModePrev", &ModePrev, "SetPrev", &SetPrev, SettingsGlyph());
    // The middle panel pairs the deluxe tick with the help button; deluxe has no settings button.
    Panel3 = panel("Panel3", 110, "ModeDX", &ModeDX, "ShowHelp", &ShowHelp, HelpGlyph());
    Panel1 = panel("Panel1", 210, "ModeStd", &ModeStd, "SetStd", &SetStd, SettingsGlyph());

    CheckBox3 = Make<QCheckBox>(this, "CheckBox3", 52, 278, 290, 22);
    SetPixelFont(CheckBox3, 9);
    Label1 = Make<QLabel>(this, "Label1", 10, 314, 310, 15);
    Label1->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    SetPixelFont(Label1, 9);
    ProgressBar1 = Make<QProgressBar>(this, "ProgressBar1", 10, 333, 310, 17);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setFocusPolicy(Qt::NoFocus);
    StartBtn = Make<QPushButton>(this, "StartBtn", 127, 363, 75, 25);
    StartBtn->setDefault(true);

    // The design texts.
    ApplyControlTexts(true);

    // Tab order.
    QWidget* order[] = {StartBtn, OpenVideoBtn, Edit1,    Edit2,   CheckBox3, ModePrev,
                        SetPrev,  ModeDX,       ShowHelp, ModeStd, SetStd};
    // Chains the tab order pair by pair, starting at StartBtn; every control in the chain takes
    // focus from both Tab and clicks.
    for (size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(order[i], order[i + 1]);
    for (QWidget* w : order)
        w->setFocusPolicy(Qt::StrongFocus);
    StartBtn->setFocus();

    connect(StartBtn, &QPushButton::clicked, this, [this] { StartBtnClick(); });
    connect(OpenVideoBtn, &QPushButton::clicked, this, [this] { BrowseVideoClick(); });
    connect(SetPrev, &QPushButton::clicked, this, [this] { SetPrevClick(); });
    connect(SetStd, &QPushButton::clicked, this, [this] { SetStdClick(); });
    connect(ShowHelp, &QPushButton::clicked, this, [this] { DisplayHelp(); });

    // The window sees every key first (F1 and Enter from any control).
    for (QWidget* w : findChildren<QWidget*>())
        w->installEventFilter(this);
}

// The version string comes from the build's TESSAVEL_VERSION macro.
QString TForm1::GetVer() {
    return QStringLiteral(TESSAVEL_VERSION);
}

void TForm1::Internat(bool russian) {
    RussianUI = russian;
    // Texts feeds the runtime strings, and the notifier keeps its own copy for its notifications.
    Texts = MakeUiTexts(russian);
    notifier_->SetTexts(Texts);
    // The controls carry the Russian design texts.
    if (!russian)
        ApplyControlTexts(false);
    StartBtn->setText(Q(Texts.TxtStart));
    Label1->setText(Q(Texts.TxtIdle));
}

// Filter rows only set OpenVideoFilter, and hints become tooltips. Every other row sets a group's
// title, a label's text or a button's text (check boxes included), depending on the control's
// type.
void TForm1::ApplyControlTexts(bool russian) {
    for (const ControlText& t : kControlTexts) {
        const QString text = QString::fromUtf8(russian ? t.russian : t.english);
        if (t.slot == TextSlot::Filter) {
            OpenVideoFilter = text;
            continue;
        }
        QWidget* w = findChild<QWidget*>(QLatin1String(t.control));
        Q_ASSERT(w);
        if (t.slot == TextSlot::Hint) {
            w->setToolTip(text);
        } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
            group->setTitle(text);
        } else if (auto* label = qobject_cast<QLabel*>(w)) {
            label->setText(text);
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            button->setText(text);
        }
    }
}

// Succeeds only when x264 and wavi are executable files and the frame-server library loads and
// reports its version. On failure it logs the reason to stderr, shows the localised message, opens
// help and ends the program. It ends it through requestTerminate_ when one is given, or else by a
// quit queued until the event loop runs.
bool TForm1::CheckAVS() {
    auto runnable = [](const std::string& path) {
        QFileInfo fi(Q(path));
        return fi.isFile() && fi.isExecutable();
    };
    // The frame server is the library x264 and wavi load: it must load and tell its version.
    std::string version, error;
    if (!runnable(Paths.x264) || !runnable(Paths.wavi))
        error = "the tools x264 and wavi are missing in " + Paths.toolsDir;
    else if (CheckFrameServer(AvsLibraryPath(Paths.toolsDir), &version, &error))
        return true;
    std::fprintf(stderr, "Tessavel: %s\n", error.c_str());
    ShowBox(this, BoxKind::Error, Q(Texts.TxtNeedAviSynth));
    DisplayHelp();
    TerminateRequested = true;
    if (requestTerminate_)
        requestTerminate_();
    else
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    return false;
}

// Help opens only through the hook or the desktop, never inside the window. A missing help file
// gives an error box offset by the language's OffHelpError.
void TForm1::DisplayHelp() {
    const QString chm = Q(Paths.helpFile);
    if (QFileInfo(chm).isFile()) {
        // The CHM in the desktop's viewer for it; without one, the same help as HTML.
        const QString path = HelpDocument(chm, Q(Paths.helpIndex), ChmViewerRegistered());
        if (openDocument_)
            openDocument_(path);
        else
            OpenWithDesktop(path);
        return;
    }
    ShowBox(this, BoxKind::Error, Q(Texts.TxtHelpError), BoxPosition(Texts.OffHelpError));
}

// Boxes stand 130 pixels below the window's top and dx pixels to the right. With the frame at
// (500, 300) and dx 80, the box goes to (580, 430); before the first show it goes to (479, 177).
QPoint TForm1::BoxPosition(int dx) const {
    // Until it is first shown (and centred) the window stands at its design position.
    const QPoint topLeft = shownOnce_ ? frameGeometry().topLeft() : kDesignPosition;
    return QPoint(topLeft.x() + dx, topLeft.y() + 130);
}

void TForm1::PowerOff() {
    // A refused power-off is told in a warning box: the user comes back to a running machine
    // and learns why. The box waits for the event loop, after the end's own reactions.
    QPointer<TForm1> self(this);
    tv::PowerOff([self](const PowerOffResult& result) {
        // self turns null if the window is destroyed before the result arrives; a successful
        // result or one whose window is gone shows nothing.
        if (result.Ok() || !self)
            return;
        const QString text =
            (self->RussianUI ? QStringLiteral("Не удалось выключить компьютер: %1")
                             : QStringLiteral("The computer could not be turned off: %1"))
                .arg(result.detail);
        QTimer::singleShot(0, self, [self, text] {
            if (self)
                ShowBox(self, BoxKind::Warning, text);
        });
    });
}

// Ini stays open for the later saves in StartJob and OpenModeSettings. The stored folder becomes
// LastDir even when the stored file is gone or is not a source; only an existing source file is
// shown.
void TForm1::LoadSettingsFile() {
    Ini = std::make_unique<SettingsFile>(Paths.settingsFile);
    const StoredInputs in = LoadSettings(*Ini, WM);
    Edit1->setText(Q(in.Author).left(50));
    Edit2->setText(Q(in.Clip).left(50));
    const QString path = Q(in.Path);
    LastDir = DirPart(path);
    if (QFileInfo(path).isFile() && IsSource(path))
        SetSource(path);
    ModePrev->setChecked(in.Ticks.Prev);
    ModeStd->setChecked(in.Ticks.Std);
    ModeDX->setChecked(in.Ticks.DX);
}

// An empty path clears the field and its tooltip; the cursor at 0 shows the start of a long name.
void TForm1::SetSource(const QString& path) {
    source_ = path;
    EditVideo->setText(FileNamePart(path));
    EditVideo->setCursorPosition(0);
    EditVideo->setToolTip(path);
}

// Walks up from LastDir to the nearest existing folder, then tries the executable's folder. An
// empty LastDir starts at once from ExeDir, which is returned if it exists. "/home/u/gone/" is cut
// to "/home/u", which is returned if that folder exists.
QString TForm1::GetNearestDir() const {
    QString d = LastDir;
    bool restarted = false;
    while (!QFileInfo(d).isDir()) {
        if (d.isEmpty()) {
            // A root folder has no parent: once the executable's folder has been cut away to
            // nothing, the dialog opens in the user's home folder.
            if (restarted)
                return QDir::homePath();
            d = ExeDir;
            restarted = true;
        }
        if (!d.contains(QLatin1Char('/')))
            break;
        const QString p = d.left(d.lastIndexOf(QLatin1Char('/')));
        d = p.contains(QLatin1Char('/')) ? p.left(p.lastIndexOf(QLatin1Char('/'))) : QString();
    }
    return d;
}

// The source is cleared while the dialog is open and restored if the dialog is cancelled;
// runOpenDialog, when set, replaces the dialog. A chosen or restored path that is not a source
// clears the source, and LastDir follows whatever path is kept.
void TForm1::BrowseVideoClick() {
    const QString dir = GetNearestDir();
    const QString remembered = source_;
    source_.clear();
    QString chosen;
    const QString filter = QtFileFilter(OpenVideoFilter);
    if (runOpenDialog) {
        chosen = runOpenDialog(dir, filter);
    } else {
        QFileDialog dialog(this, QString(), dir, filter);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setSizeGripEnabled(true);
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            chosen = dialog.selectedFiles().first();
    }
    QString src = chosen.isEmpty() ? remembered : chosen;
    if (!IsSource(src))
        src.clear();
    SetSource(src);
    LastDir = DirPart(src);
}

// Only the first URL counts. A non-local URL, a folder or a file that is not a source clears the
// current source.
void TForm1::DropUrls(const QList<QUrl>& urls) {
    QString path;
    if (!urls.isEmpty() && urls.first().isLocalFile()) {
        path = urls.first().toLocalFile();
        if (QFileInfo(path).isDir() || !IsSource(path))
            path.clear();
    }
    SetSource(path);
}

// Any drag that carries URLs is accepted as a copy; whether the file is a source is decided only
// on drop.
void TForm1::dragEnterEvent(QDragEnterEvent* event) {
    if (!event->mimeData()->hasUrls())
        return;
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void TForm1::dragMoveEvent(QDragMoveEvent* event) {
    if (!event->mimeData()->hasUrls())
        return;
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void TForm1::dropEvent(QDropEvent* event) {
    if (!event->mimeData()->hasUrls())
        return;
    // Copy, never move: the file manager must leave the dropped file where it is.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    DropUrls(event->mimeData()->urls());
}

void TForm1::FormKeyDown(int key) {
    if (key == Qt::Key_F1)
        DisplayHelp();
}

// Sees the key presses of every filtered control in this window. F1 opens help. Enter or Return
// without Ctrl or Alt clicks the focused push button when it is enabled, else StartBtn when that
// is enabled. Both keys are consumed even when nothing is clicked, so no control handles them
// itself.
bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* w = qobject_cast<QWidget*>(watched);
        auto* key = static_cast<QKeyEvent*>(event);
        if (w && w->window() == this) {
            if (key->key() == Qt::Key_F1) {
                FormKeyDown(Qt::Key_F1);
                return true;
            }
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
                !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
                // Enter presses the focused push button, else the default one (Start).
                auto* button = qobject_cast<QPushButton*>(w);
                if (!button || !button->isEnabled())
                    button = StartBtn;
                if (button->isEnabled())
                    button->click();
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TForm1::showEvent(QShowEvent* event) {
    if (!shownOnce_) {
        shownOnce_ = true;
        // Centred on the screen when first shown.
        if (QScreen* s = screen()) {
            // Uses the available area, which leaves out task bars, together with the frame size,
            // so the whole framed window is centred.
            const QRect area = s->availableGeometry();
            const QRect frame = frameGeometry();
            move(area.x() + (area.width() - frame.width()) / 2,
                 area.y() + (area.height() - frame.height()) / 2);
        }
    }
    QWidget::showEvent(event);
}

// A refused close keeps the window open; on approval the settings file object is released before
// the widget closes.
void TForm1::closeEvent(QCloseEvent* event) {
    if (!FormCloseQuery()) {
        event->ignore();
        return;
    }
    Ini.reset();
    QWidget::closeEvent(event);
}

// The runner decides whether the window may close. The callback it gets asks the halt-and-quit
// question at the language's offset and returns true for Yes.
bool TForm1::FormCloseQuery() {
    return runner_->CloseQuery([this] {
        return AskYesNo(this, BoxKind::Warning, Q(Texts.TxtHaltQuit),
                        BoxPosition(Texts.OffHaltQuit));
    });
}

// In any other state the click closes the window, which goes through closeEvent and
// FormCloseQuery.
void TForm1::StartBtnClick() {
    if (AppState() == kAppIdle) {
        StartJob();
        return;
    }
    close();
}

ModeTicks TForm1::CurrentTicks() const {
    ModeTicks t;
    t.Prev = ModePrev->isChecked();
    t.Std = ModeStd->isChecked();
    t.DX = ModeDX->isChecked();
    return t;
}

void TForm1::StartJob() {
    const ModeTicks ticks = CurrentTicks();
    SetPassesFromTicks(WM, ticks);

    StoredInputs inputs;
    inputs.Author = Std(Edit1->text());
    inputs.Clip = Std(Edit2->text());
    inputs.Path = Std(source_);
    inputs.Ticks = ticks;
    // The inputs are saved before preparation, so they persist even if the start then fails; a
    // failed save stops the start.
    try {
        if (!Ini)
            Ini = std::make_unique<SettingsFile>(Paths.settingsFile);
        SaveJobInputs(*Ini, inputs);
    } catch (const std::exception& e) {
        ShowException(this, Q(e.what()));
        return;
    }

    JobStartRequest request;
    request.Ticks = ticks;
    request.Source = Std(source_);
    request.Paths = Paths;
    request.Texts = Texts;
    request.Author = inputs.Author;
    request.Title = inputs.Clip;
    request.DebugMode = DebugMode;
    JobStartResult result;
    {
        // The frame-rate probe blocks the window until it ends.
        if (!source_.isEmpty())
            QApplication::setOverrideCursor(Qt::WaitCursor);
        // The destructor restores the cursor even when PrepareJobStart throws. The cursor is set,
        // and so restored, only when there is a source.
        struct Restore {
            bool active;
            ~Restore() {
                if (active)
                    QApplication::restoreOverrideCursor();
            }
        } restore{!source_.isEmpty()};
        result = PrepareJobStart(request, WM);
    }
    // A probe that gave no frame rate leaves the previous FrameRate and FrameRateText in place.
    if (!result.Probe.FrameRateText.empty()) {
        FrameRateText = result.Probe.FrameRateText;
        FrameRate = result.Probe.FrameRate;
    }

    switch (result.Outcome) {
        case JobStartOutcome::NoSource:
            ShowBox(this, BoxKind::Error, Q(Texts.TxtSelectFile), BoxPosition(Texts.OffSelectFile));
            return;
        case JobStartOutcome::Error:
            ShowException(this, Q(result.Error));
            return;
        case JobStartOutcome::NothingToDo:
            return;
        case JobStartOutcome::SourceVanished:
            SetSource(QString());
            return;
        case JobStartOutcome::Ready:
            break;
    }
    Ticks = ticks;
    result.Setup.OwnFilesList = OwnFilesList(Paths.workDir);
    DisableControls();
    ModeSelector(std::move(result.Setup));
}

// CheckBox3 and StartBtn stay enabled: the button now reads Halt, and the power-off tick still
// counts at the end.
void TForm1::DisableControls() {
    StartBtn->setText(Q(Texts.TxtHalt));
    GroupBox1->setEnabled(false);
    GroupBox2->setEnabled(false);
    GroupBox3->setEnabled(false);
}

// SetLook comes before Start so that the job's first events are worded with the current texts,
// version and caption. The power-off choice is the check box's current state; later toggles reach
// the runner through the connection made in ConnectRunner.
void TForm1::ModeSelector(JobSetup setup) {
    presenter_->SetLook(Texts, Std(ShortVersion), Std(BaseCaption));
    runner_->setPowerOff(CheckBox3->isChecked());
    runner_->Start(std::move(setup));
}

// The failure lines are copied into the lambda, so the deferred box does not depend on e after
// this call returns.
void TForm1::JobFinished(const JobFinishedEvent& e) {
    StartBtn->setText(Q(Texts.TxtExit));
    // The failed modes' messages, once the runner has finished its own work; an unattended
    // job that powers the machine off shows none.
    if (e.Ok() || CheckBox3->isChecked())
        return;
    QStringList messages;
    for (const auto& f : e.failed)
        messages << Q(f.modeName + ": " + f.message);
    QTimer::singleShot(0, this, [this, messages] { ShowFailures(messages); });
}

void TForm1::ShowFailures(const QStringList& messages) {
    if (messages.isEmpty())
        return;
    // The language's TxtFailedList heading comes first, then one failure per line.
    ShowBox(this, BoxKind::Error,
            Q(Texts.TxtFailedList) + QLatin1Char('\n') + messages.join(QLatin1Char('\n')));
}

void TForm1::SetPrevClick() {
    OpenModeSettings(kPreview);
}
void TForm1::SetStdClick() {
    OpenModeSettings(kStandard);
}

// Nothing opens without form2_, and a cancelled dialog saves nothing. After a successful save the
// mode's tick is set; a failed save is reported and leaves the tick as it was.
void TForm1::OpenModeSettings(int mode) {
    if (!form2_)
        return;
    const QString caption = mode == kPreview ? Q(Texts.TxtPrevSettings) : Q(Texts.TxtStdSettings);
    if (!form2_->Open(mode, caption, WM, this))
        return;
    try {
        if (!Ini)
            Ini = std::make_unique<SettingsFile>(Paths.settingsFile);
        SaveModeSettings(*Ini, mode, WM[mode]);
    } catch (const std::exception& e) {
        ShowException(this, Q(e.what()));
        return;
    }
    (mode == kPreview ? ModePrev : ModeStd)->setChecked(true);
}

}  // namespace tv
