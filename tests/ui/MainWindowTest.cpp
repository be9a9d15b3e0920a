/*
 * Drives the main window through the test harness. Each test sets the UI language, builds a fresh
 * executable folder and a Window over it, then works the widgets or calls the window's methods
 * directly and checks captions, geometry, source choice, help, the frame-server check and the
 * Start path. A ModalWatcher collects the modal boxes raised while it lives (title, text, icon,
 * buttons, top-left corner), so the tests can check what the user would see without blocking on
 * them. The last two tests check the free message-box helpers ExceptionText and AskYesNo.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <memory>

#include "MainWindowSupport.h"
#include "UiTestSupport.h"
#include "ui/MessageBoxes.h"
#include "ui/duMain.h"
#include "ui/duSettings.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

using test::App;
using test::ExeFolder;
using test::MakeClip;
using test::ModalWatcher;
using test::ReadFile;
using test::SetLanguage;
using test::TempDir;
using test::Touch;
using test::Window;
using test::WriteFile;

// ---- Captions, hints, geometry ----

struct LanguageCase {
    // One row of expected texts per UI language, kept as UTF-8 literals and compared after
    // QString::fromUtf8 so the Cyrillic row matches; editHint is checked against both Edit1 and
    // Edit2.
    bool russian;
    const char* group1;
    const char* group2;
    const char* group3;
    const char* author;
    const char* prev;
    const char* dx;
    const char* std;
    const char* poweroff;
    const char* start;
    const char* idle;
    const char* openHint;
    const char* editHint;
    const char* prevHint;
    const char* stdHint;
    const char* helpHint;
};

// Sets the language before the window is built, then compares every caption and tooltip with the
// row; the title and icon text are the same in both languages.
void CheckCaptions(const LanguageCase& c) {
    SetLanguage(c.russian);
    ExeFolder folder;
    Window w(folder);
    EXPECT_EQ(w->RussianUI, c.russian);
    EXPECT_EQ(w->windowTitle(), "Tessavel GUI 3.6");
    EXPECT_EQ(w->windowIconText(), "VOR 3.6");
    EXPECT_EQ(ApplicationTitle(), "VOR 3.6");
    EXPECT_EQ(w.ui->GroupBox1->title(), QString::fromUtf8(c.group1));
    EXPECT_EQ(w.ui->GroupBox2->title(), QString::fromUtf8(c.group2));
    EXPECT_EQ(w.ui->GroupBox3->title(), QString::fromUtf8(c.group3));
    EXPECT_EQ(w.ui->Label5->text(), QString::fromUtf8(c.author));
    EXPECT_EQ(w.ui->ModePrev->text(), QString::fromUtf8(c.prev));
    EXPECT_EQ(w.ui->ModeDX->text(), QString::fromUtf8(c.dx));
    EXPECT_EQ(w.ui->ModeStd->text(), QString::fromUtf8(c.std));
    EXPECT_EQ(w.ui->CheckBox3->text(), QString::fromUtf8(c.poweroff));
    EXPECT_EQ(w.ui->StartBtn->text(), QString::fromUtf8(c.start));
    EXPECT_EQ(w.ui->Label1->text(), QString::fromUtf8(c.idle));
    EXPECT_EQ(w.ui->OpenVideoBtn->toolTip(), QString::fromUtf8(c.openHint));
    EXPECT_EQ(w.ui->Edit1->toolTip(), QString::fromUtf8(c.editHint));
    EXPECT_EQ(w.ui->Edit2->toolTip(), QString::fromUtf8(c.editHint));
    EXPECT_EQ(w.ui->SetPrev->toolTip(), QString::fromUtf8(c.prevHint));
    EXPECT_EQ(w.ui->SetStd->toolTip(), QString::fromUtf8(c.stdHint));
    EXPECT_EQ(w.ui->ShowHelp->toolTip(), QString::fromUtf8(c.helpHint));

    // Only the glyph buttons and the edits carry a tooltip.
    const QSet<QWidget*> hinted = {w.ui->OpenVideoBtn, w.ui->SetPrev, w.ui->SetStd, w.ui->ShowHelp,
                                   w.ui->EditVideo,    w.ui->Edit1,   w.ui->Edit2};
    // Walks all descendants but skips those whose top-level window is not the form itself, so
    // widgets of other windows owned by the form are not held to the tooltip rule.
    for (QWidget* child : w->findChildren<QWidget*>()) {
        if (child->window() != w.form.get())
            continue;
        if (!hinted.contains(child)) {
            // Streams the class name so a failure shows which kind of widget carries an unexpected
            // tooltip.
            EXPECT_TRUE(child->toolTip().isEmpty()) << child->metaObject()->className();
        }
    }
}

// English first, then Russian; note the Russian author caption ends in a colon while the English
// one does not.
const LanguageCase kLanguageCases[] = {
    LanguageCase{false, "File to encode (VFW/ACM)", "Video information (tags)", "Work mode",
                 "Author", "Preview", "Deluxe", "Standard", "Turn off the computer after encoding",
                 "Start", "Standby", "Select a file", "English only!", "Preview mode settings",
                 "Standard mode settings", "Display help"},
    LanguageCase{true, "Файл для кодирования (VFW/ACM)", "Информация о клипе (tags)",
                 "Режим работы", "Автор:", "Превью", "Делюкс", "Стандарт",
                 "Выключить компьютер после завершения", "Старт", "Ожидание", "Выбрать видео",
                 "Только латиница!", "Настройки превью", "Настройки стандартной",
                 "Показать справку"}};

TEST(MainWindowTest, CaptionsHintsAndTitlesFollowTheLanguage) {
    for (const LanguageCase& c : kLanguageCases) {
        // Both languages share one code path, so the trace names the language in any failure.
        SCOPED_TRACE(c.russian ? "Russian" : "English");
        CheckCaptions(c);
    }
}

TEST(MainWindowTest, GeometryFontsAndTabOrder) {
    SetLanguage(false);
    ExeFolder folder;
    Window w(folder);
    EXPECT_EQ(w->size(), QSize(330, 397));
    EXPECT_EQ(w.ui->GroupBox1->geometry(), QRect(10, 9, 310, 55));
    EXPECT_EQ(w.ui->EditVideo->geometry(), QRect(45, 22, 255, 21));
    EXPECT_EQ(w.ui->GroupBox3->geometry(), QRect(10, 160, 310, 100));
    EXPECT_EQ(w.ui->Panel1->geometry(), QRect(210, 20, 90, 70));
    EXPECT_EQ(w.ui->SetStd->geometry(), QRect(30, 30, 25, 25));
    EXPECT_EQ(w.ui->CheckBox3->geometry(), QRect(52, 278, 290, 22));
    EXPECT_EQ(w.ui->ProgressBar1->geometry(), QRect(10, 333, 310, 17));
    EXPECT_EQ(w.ui->StartBtn->geometry(), QRect(127, 363, 75, 25));
    EXPECT_EQ(w.ui->Edit1->maxLength(), 50);
    EXPECT_TRUE(w.ui->EditVideo->isReadOnly());
    EXPECT_EQ(w->font().pixelSize(), 11);
    EXPECT_EQ(w.ui->Edit1->font().pixelSize(), 11);
    // Each element is cast to QWidget* because a braced list needs one element type.
    for (QWidget* small : {(QWidget*)w.ui->Label1, (QWidget*)w.ui->Label5, (QWidget*)w.ui->Label6,
                           (QWidget*)w.ui->CheckBox3})
        EXPECT_EQ(small->font().pixelSize(), 9);
    EXPECT_FALSE(w.ui->SetPrev->icon().isNull());
    EXPECT_FALSE(w.ui->OpenVideoBtn->icon().isNull());

    // Expected Tab stops starting from StartBtn, in the order focus moves through them.
    const std::vector<QWidget*> order = {w.ui->StartBtn, w.ui->OpenVideoBtn, w.ui->Edit1,
                                         w.ui->Edit2,    w.ui->CheckBox3,    w.ui->ModePrev,
                                         w.ui->SetPrev,  w.ui->ModeDX,       w.ui->ShowHelp,
                                         w.ui->ModeStd,  w.ui->SetStd};
    // Follows the focus chain as Tab does, skipping widgets without TabFocus (labels, group
    // boxes), so order[i] is the i-th stop after StartBtn.
    QWidget* at = w.ui->StartBtn;
    for (size_t i = 1; i < order.size(); ++i) {
        do {
            at = at->nextInFocusChain();
        } while (!(at->focusPolicy() & Qt::TabFocus));
        EXPECT_EQ(at, order[i]) << "tab stop " << i;
    }
    // The read-only source field and the progress bar take no Tab stop.
    EXPECT_FALSE(w.ui->EditVideo->focusPolicy() & Qt::TabFocus);
    EXPECT_FALSE(w.ui->ProgressBar1->focusPolicy() & Qt::TabFocus);
}

// Cases: "DEBUG" shows the match ignores case, "debug x" that extra arguments don't matter,
// "debugx" that the match is exact, "x debug" that only the first argument counts, and no
// arguments gives normal mode. Only the title gains the " debug" suffix; the icon text stays the
// same.
TEST(MainWindowTest, DebugSwitchIsTheFirstArgumentInAnyCase) {
    SetLanguage(false);
    struct Case {
        QStringList args;
        bool debug;
    } cases[] = {{{"DEBUG"}, true},
                 {{"debug", "x"}, true},
                 {{"debugx"}, false},
                 {{"x", "debug"}, false},
                 {{}, false}};
    for (const Case& c : cases) {
        ExeFolder folder;
        Window w(folder, c.args);
        EXPECT_EQ(w->DebugMode, c.debug) << c.args.join(' ').toStdString();
        EXPECT_EQ(w->windowTitle(), c.debug ? "Tessavel GUI 3.6 debug" : "Tessavel GUI 3.6");
        EXPECT_EQ(w->windowIconText(), "VOR 3.6");
    }
}

// ---- Source choice ----

TEST(MainWindowTest, DropsTakeTheFirstLocalFileWithAnExactExtension) {
    SetLanguage(false);
    ExeFolder folder;
    Window w(folder);
    TempDir clips;
    // Spaces, guillemets, Cyrillic and both quote kinds check that the path reaches Source
    // unchanged.
    const std::string odd = clips / "my clip «ёж» \"q\" 'a'.avi";
    Touch(odd);
    Touch(clips / "a.avs");
    // The extension match is case-sensitive, so b.AVI is refused; the folder named folder.avi
    // shows a directory is refused too.
    Touch(clips / "b.AVI");
    Touch(clips / "noext");
    fs::create_directories(clips / "folder.avi");
    auto url = [](const std::string& p) { return QUrl::fromLocalFile(QString::fromStdString(p)); };
    struct Case {
        QList<QUrl> urls;
        QString expectSource;
    } cases[] = {
        {{url(odd)}, QString::fromStdString(odd)},
        {{url(clips / "a.avs"), url(odd)}, QString::fromStdString(clips / "a.avs")},
        {{url(clips / "b.AVI")}, ""},
        {{url(clips / "noext")}, ""},
        {{url(clips / "folder.avi")}, ""},
        {{QUrl("https://example.org/x.avi")}, ""},
        {{url(clips / "x.mkv"), url(odd)}, ""},
        {{}, ""},
    };
    for (const Case& c : cases) {
        // Each case starts from odd as the source, so an empty expectation proves a refused drop
        // clears the source rather than leaving it.
        w->SetSource(QString::fromStdString(odd));
        w->LastDir = "/keep/";
        w->DropUrls(c.urls);
        EXPECT_EQ(w->Source(), c.expectSource);
        // The field shows only the file name and the tooltip the full path; for an empty source
        // both are empty.
        EXPECT_EQ(w.ui->EditVideo->text(), QFileInfo(c.expectSource).fileName());
        EXPECT_EQ(w.ui->EditVideo->toolTip(), c.expectSource);
        EXPECT_EQ(w->LastDir, "/keep/");  // drops leave the dialog's folder alone
    }
    // Drops are taken while a job runs too.
    w->DisableControls();
    w->DropUrls({url(clips / "a.avs")});
    EXPECT_EQ(w->Source(), QString::fromStdString(clips / "a.avs"));
}

TEST(MainWindowTest, BrowseDialogKeepsCancelledSourceAndRejectsUpperCaseExtension) {
    SetLanguage(false);
    ExeFolder folder;
    Window w(folder);
    TempDir clips;
    Touch(clips / "clip.avi");
    Touch(clips / "CLIP.AVI");
    QString answer;
    QString askedDir, askedFilter;
    // Replaces the file dialog: records the folder and filter it was opened with and returns
    // whatever answer holds.
    w->runOpenDialog = [&](const QString& dir, const QString& filter) {
        askedDir = dir;
        askedFilter = filter;
        return answer;
    };
    answer = QString::fromStdString(clips / "clip.avi");
    w->BrowseVideoClick();
    EXPECT_EQ(askedFilter, "Video (*.avi);;Script (*.avs)");
    EXPECT_EQ(w->Source(), answer);
    EXPECT_EQ(w.ui->EditVideo->text(), "clip.avi");
    // A taken file sets LastDir to its folder with a trailing slash.
    EXPECT_EQ(w->LastDir, QString::fromStdString(clips.Path() + "/"));

    // An empty answer stands for Cancel; source, field and LastDir stay as they were.
    answer.clear();  // cancelled: the source stays
    w->BrowseVideoClick();
    EXPECT_EQ(askedDir, QString::fromStdString(clips.Path() + "/"));
    EXPECT_EQ(w.ui->EditVideo->text(), "clip.avi");

    // A chosen file with an upper-case extension is refused and, unlike Cancel, clears the source,
    // the field and LastDir.
    answer = QString::fromStdString(clips / "CLIP.AVI");
    w->BrowseVideoClick();
    EXPECT_EQ(w->Source(), "");
    EXPECT_EQ(w.ui->EditVideo->text(), "");
    EXPECT_EQ(w->LastDir, "");
}

TEST(MainWindowTest, NearestDirClimbsToAnExistingFolderAndEndsAtTheRoot) {
    SetLanguage(false);
    ExeFolder folder;
    // P/E must exist before the window is built.
    fs::create_directories(folder.dir / "P/E");
    Window w(folder);
    const QString base = QString::fromStdString(folder.dir.Path());
    struct Case {
        QString exeDir;
        QString lastDir;
        QString expect;
    } cases[] = {
        {base + "/P/E/", base + "/P/", base + "/P/"},
        {base + "/P/E/", "/gone-tessavel/deeper/", base + "/P"},  // restarts from ExeDir
        {base + "/P/E/", base + "/P/E/gone/", base + "/P/E"},
        {base + "/P/E/", base + "/P/E/gone/deeper/", base + "/P"},
        {base + "/P/E/", "", base + "/P"},
        {"/", "", QDir::homePath()},
        {"/", "/gone/deeper/", QDir::homePath()},
    };
    for (const Case& c : cases) {
        w->ExeDir = c.exeDir;
        w->LastDir = c.lastDir;
        EXPECT_EQ(w->GetNearestDir(), c.expect)
            << c.exeDir.toStdString() << " " << c.lastDir.toStdString();
    }
}

// ---- Help and the frame server check ----

TEST(MainWindowTest, MissingFrameServerReportsOpensHelpAndEnds) {
    SetLanguage(false);
    for (bool withHelp : {false, true}) {
        // No tools folder, so the frame-server check fails while the window is being built;
        // withHelp decides whether Help.chm exists.
        ExeFolder folder(/*withTools=*/false, withHelp);
        ModalWatcher watch;
        Window w(folder);
        // Building the window asks for termination exactly once, after the Critical box with a
        // lone OK button.
        EXPECT_EQ(w.terminateRequests, 1);
        EXPECT_TRUE(w->TerminateRequested);
        ASSERT_GE(watch.boxes.size(), 1u);
        const test::SeenBox& box = watch.boxes[0];
        EXPECT_EQ(box.title, "Error");
        EXPECT_EQ(box.text, "You need to install AviSynth to run this program.");
        EXPECT_EQ(box.icon, QMessageBox::Critical);
        EXPECT_EQ(box.buttons, QStringList{"OK"});
        // With Help.chm present only the error box appears and the help path is the folder path
        // plus Help.chm; without it a second box reports the help failure.
        if (withHelp) {
            EXPECT_EQ(watch.boxes.size(), 1u);
            EXPECT_EQ(w.opened, QStringList{folder.Path() + "Help.chm"});
        } else {
            // The window still stands at its design position 399, 47.
            ASSERT_EQ(watch.boxes.size(), 2u);
            EXPECT_EQ(watch.boxes[1].text, "Error loading help file.");
            // The window is not shown, so the box is placed from the design position 399, 47 with
            // an offset of 80, 130.
            EXPECT_EQ(watch.boxes[1].topLeft, QPoint(399 + 80, 47 + 130));
        }
    }
}

// The tools are there but the frame server library is missing or cannot be loaded: the same
// box, help and end as without the tools.
TEST(MainWindowTest, AFrameServerLibraryThatDoesNotLoadReportsAndEnds) {
    SetLanguage(false);
    for (bool missing : {true, false}) {
        ExeFolder folder(/*withTools=*/true, /*withHelp=*/true);
        const std::string library = folder.dir / "tools/libavisynth.so";
        // The tools are present but the library goes; for the second case a text file takes its
        // place, so the library is found but cannot load.
        fs::remove(library);
        if (!missing)
            WriteFile(library, "not a library\n");
        ModalWatcher watch;
        Window w(folder);
        EXPECT_EQ(w.terminateRequests, 1) << missing;
        ASSERT_EQ(watch.boxes.size(), 1u) << missing;
        EXPECT_EQ(watch.boxes[0].text, "You need to install AviSynth to run this program.");
        EXPECT_EQ(w.opened, QStringList{folder.Path() + "Help.chm"});
    }
}

TEST(MainWindowTest, F1FromAnyControlAndTheHelpButtonOpenHelp) {
    // Russian UI, to check the help error text is translated while the title and button stay
    // English.
    SetLanguage(true);
    ExeFolder folder(true, true);
    Window w(folder);
    for (QWidget* target :
         {(QWidget*)w.ui->Edit1, (QWidget*)w.ui->ModeStd, (QWidget*)w.ui->StartBtn}) {
        // Shift+F1 still opens help: three controls plus the help button make four openings.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_F1, Qt::ShiftModifier);
        QApplication::sendEvent(target, &press);
    }
    w.ui->ShowHelp->click();
    EXPECT_EQ(w.opened.size(), 4);

    fs::remove(folder.dir / "Help.chm");
    ModalWatcher watch;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
    QApplication::sendEvent(w.ui->Edit2, &press);
    ASSERT_EQ(watch.boxes.size(), 1u);
    EXPECT_EQ(watch.boxes[0].title, "Error");
    EXPECT_EQ(watch.boxes[0].text, "Не удалось загрузить файл справки.");
    EXPECT_EQ(watch.boxes[0].buttons, QStringList{"OK"});
    // Not shown yet: the window's design position counts.
    EXPECT_EQ(watch.boxes[0].topLeft, QPoint(399 + 33, 47 + 130));
}

// ---- Job start ----

TEST(MainWindowTest, EnterPressesTheFocusedButtonElseStart) {
    // Enter goes to Start unless focus is on a button, which is then pressed instead.
    SetLanguage(false);
    ExeFolder folder(true, true);
    Window w(folder);
    {
        // Return in a line edit runs Start, and with no source Start shows the "select a file"
        // box.
        ModalWatcher watch;  // Enter in an edit: Start, which asks for a source
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(w.ui->Edit1, &enter);
        ASSERT_EQ(watch.boxes.size(), 1u);
        EXPECT_EQ(watch.boxes[0].text, "Select a file to encode!");
    }
    ModalWatcher watch;  // Enter on the help button presses that button
    // Keypad Enter carries KeypadModifier; on the focused help button it presses it, so help opens
    // and no box appears.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Enter, Qt::KeypadModifier);
    QApplication::sendEvent(w.ui->ShowHelp, &enter);
    EXPECT_TRUE(watch.boxes.empty());
    EXPECT_EQ(w.opened.size(), 1);
}

TEST(MainWindowTest, StartWithoutSourceSavesInputsAndShowsTheBoxBesideTheWindow) {
    for (bool russian : {false, true}) {
        SetLanguage(russian);
        ExeFolder folder;
        Window w(folder);
        // Shown and moved so the frame has a known top-left, which the box position is measured
        // from.
        w->show();
        w->move(100, 60);
        w.ui->Edit1->setText("Author Name");
        w.ui->Edit2->setText("Клип");
        w.ui->ModeDX->setChecked(true);
        ModalWatcher watch;
        w.ui->StartBtn->click();
        ASSERT_EQ(watch.boxes.size(), 1u);
        EXPECT_EQ(watch.boxes[0].title, "Error");
        EXPECT_EQ(watch.boxes[0].text,
                  russian ? "Выберите файл для обработки!" : "Select a file to encode!");
        const QPoint frame = w->frameGeometry().topLeft();
        EXPECT_EQ(frame, QPoint(100, 60));
        // The box sits 130 below the frame's top; the x offset is 75 for the English text and 50
        // for the Russian one.
        EXPECT_EQ(watch.boxes[0].topLeft, frame + QPoint(russian ? 50 : 75, 130));
        // The ticked mode's pass count is already set although Start stops at the missing source.
        EXPECT_EQ(w->WM[kDeluxe].Passes, 1);
        EXPECT_EQ(w->Runner().AppState(), kAppIdle);
        EXPECT_TRUE(w.ui->GroupBox1->isEnabled());
        // Start writes the inputs to the settings file before it checks the source.
        const std::string ini = ReadFile(folder.Ini());
        EXPECT_NE(ini.find("Author=Author Name"), std::string::npos) << ini;
        EXPECT_NE(ini.find("Clip=Клип"), std::string::npos) << ini;
        EXPECT_NE(ini.find("DX=1"), std::string::npos) << ini;
    }
}

TEST(MainWindowTest, SettingsRoundTripThroughStartAndTheNextStart) {
    SetLanguage(false);
    ExeFolder folder;
    TempDir clips;
    const std::string clip = clips / "клип с пробелом.avs";
    Touch(clip);
    {
        Window w(folder);
        w.ui->Edit1->setText("Me");
        // setText obeys maxLength 50, so 60 characters are stored as 50.
        w.ui->Edit2->setText(QString(60, 'x'));  // typing stops at 50
        w.ui->ModePrev->setChecked(true);
        // The mode boxes are not exclusive; Prev and Std can both be ticked.
        w.ui->ModeStd->setChecked(true);
        w->SetSource(QString::fromStdString(clip));
        // Start stops at the probe (the script is no clip); the inputs are written first.
        ModalWatcher watch;
        // The empty .avs fails the probe, but the inputs, source included, are already saved; the
        // block then destroys the window before the reload.
        w->StartBtnClick();
    }
    Window again(folder);
    EXPECT_EQ(again.ui->Edit1->text(), "Me");
    EXPECT_EQ(again.ui->Edit2->text(), QString(50, 'x'));
    EXPECT_TRUE(again.ui->ModePrev->isChecked());
    EXPECT_TRUE(again.ui->ModeStd->isChecked());
    EXPECT_FALSE(again.ui->ModeDX->isChecked());
    EXPECT_EQ(again->Source(), QString::fromStdString(clip));
    EXPECT_EQ(again.ui->EditVideo->text(), "клип с пробелом.avs");
    EXPECT_EQ(again->LastDir, QString::fromStdString(clips.Path() + "/"));

    // A stored path whose file is gone: no source, but the dialog opens in its folder.
    fs::remove(clip);
    Window third(folder);
    EXPECT_EQ(third->Source(), "");
    EXPECT_EQ(third->GetNearestDir(), QString::fromStdString(clips.Path() + "/"));
}

// The MP4 temporaries that a killed copy was writing, listed in the work folder, go when the
// next copy starts alone; what the list names that is not such a temporary, and unlisted files,
// stay. While another copy may run, nothing goes.
TEST(MainWindowTest, AStartAloneRemovesTheMp4TemporariesAKilledCopyLeft) {
    for (bool sole : {true, false}) {
        SCOPED_TRACE(sole ? "sole copy" : "another copy may run");
        ExeFolder folder;
        TempDir clips;
        // Only ours is both listed and named like a temporary; made is listed but is a finished
        // output; unlisted has the temporary form but is not in the list.
        const std::string ours = clips / ".clip_preview.part-Ab3dEf.mp4";
        const std::string made = clips / "clip_standard.mp4";
        const std::string unlisted = clips / ".clip_deluxe.part-Zz9Yy8.mp4";
        for (const std::string& f : {ours, made, unlisted})
            WriteFile(f, "data");
        fs::create_directories(folder.Temp());
        const std::string list = folder.Temp() + "/own-files";
        // The list in the temp folder holds one path per line.
        WriteFile(list, ours + "\n" + made + "\n");
        // The third argument tells the window whether it runs as the only copy; only then do the
        // listed temporaries and the list itself go.
        Window w(folder, {}, sole);
        EXPECT_EQ(fs::exists(ours), !sole);
        EXPECT_EQ(fs::exists(list), !sole);
        EXPECT_TRUE(fs::exists(made));
        EXPECT_TRUE(fs::exists(unlisted));
    }
}

TEST(MainWindowTest, GarbageSettingsFileGivesDefaults) {
    SetLanguage(false);
    ExeFolder folder;
    static const char kGarbage[] = "\x01\xff[Settings\nPL=abc\n[Flags]\nPrev=yes\n\0\0";
    // The length leaves out the literal's terminator but keeps the embedded NULs, which a plain
    // C-string copy would cut off.
    WriteFile(folder.Ini(), std::string(kGarbage, sizeof kGarbage - 1));
    Window w(folder);
    // Unreadable values give the defaults: a preview rate of 40, no ticks and no source.
    EXPECT_EQ(w->WM[kPreview].SizeRate, 40);
    EXPECT_FALSE(w.ui->ModePrev->isChecked());
    EXPECT_EQ(w->Source(), "");
}

TEST(MainWindowTest, UnwritableSettingsFileStopsTheStart) {
    SetLanguage(false);
    ExeFolder folder;
    // A directory at the settings path makes the write fail.
    fs::create_directories(folder.Ini());  // a folder where the file should be
    Window w(folder);
    w.ui->ModePrev->setChecked(true);
    ModalWatcher watch;
    w->StartBtnClick();
    // The failed save stops Start before the source check, so no second box follows.
    ASSERT_EQ(watch.boxes.size(), 1u);  // no "select a file" box after it
    EXPECT_EQ(watch.boxes[0].title, "VOR 3.6");
    EXPECT_EQ(watch.boxes[0].text,
              QString::fromStdString("Unable to write to " + folder.Ini() + "."));
    EXPECT_EQ(watch.boxes[0].icon, QMessageBox::Critical);
    // The pass count is set before the save fails.
    EXPECT_EQ(w->WM[kPreview].Passes, 2);
    EXPECT_EQ(w->Runner().AppState(), kAppIdle);
}

TEST(MainWindowTest, RefusedInputsStopTheStartBeforeAnythingIsLocked) {
    SetLanguage(false);
    ExeFolder folder;
    TempDir clips;
    // A double quote in the source path is refused before any control is locked.
    const std::string quoted = clips / "a\"b.avi";
    Touch(quoted);
    Window w(folder);
    w->SetSource(QString::fromStdString(quoted));
    w.ui->ModeStd->setChecked(true);
    ModalWatcher watch;
    w->StartBtnClick();
    ASSERT_EQ(watch.boxes.size(), 1u);
    EXPECT_EQ(watch.boxes[0].title, "VOR 3.6");
    EXPECT_TRUE(watch.boxes[0].text.contains("double quote")) << watch.boxes[0].text.toStdString();
    EXPECT_TRUE(w.ui->GroupBox1->isEnabled());
    // The caption stays "Start" and both window and runner stay idle, so nothing was locked.
    EXPECT_EQ(w.ui->StartBtn->text(), "Start");
    EXPECT_EQ(w->AppState(), kAppIdle);
    EXPECT_EQ(w->Runner().AppState(), kAppIdle);
}

TEST(MainWindowTest, ProbeFailureIsReportedAndTheWindowStaysIdle) {
    SetLanguage(false);
    ExeFolder folder;
    TempDir clips;
    const std::string clip = clips / "not a video.avi";
    // Text with an .avi extension passes the source checks but fails the probe.
    WriteFile(clip, "this is no AVI file");
    Window w(folder);
    w->SetSource(QString::fromStdString(clip));
    w.ui->ModeDX->setChecked(true);
    ModalWatcher watch;
    w->StartBtnClick();
    ASSERT_EQ(watch.boxes.size(), 1u);
    EXPECT_EQ(watch.boxes[0].title, "VOR 3.6");
    EXPECT_FALSE(watch.boxes[0].text.isEmpty());
    EXPECT_TRUE(w.ui->GroupBox3->isEnabled());
    EXPECT_EQ(w->Runner().AppState(), kAppIdle);
}

TEST(MainWindowTest, StartWithARealClipPreparesTheJobAndStartsTheRunner) {
    SetLanguage(false);
    ExeFolder folder;
    TempDir clips;
    // MakeClip returns an empty path when it cannot build the clip, so the test stops there.
    const std::string clip = MakeClip(clips, "clip one.avi");
    ASSERT_FALSE(clip.empty());
    Window w(folder);
    w->SetSource(QString::fromStdString(clip));
    w.ui->ModePrev->setChecked(true);
    w.ui->ModeDX->setChecked(true);
    ModalWatcher watch;
    w->StartBtnClick();
    // Any box at all is a failure, reported with its text.
    for (const auto& b : watch.boxes)
        ADD_FAILURE() << b.text.toStdString();
    // The first x264 pass runs; the window's end halts the job.
    EXPECT_EQ(w->Runner().AppState(), kAppEncoding);
    EXPECT_EQ(w->AppState(), kAppEncoding);
    // Preview runs two passes, hence "pass 1 of 2".
    EXPECT_EQ(w.ui->Label1->text(), "Video preview pass 1 of 2...");
    EXPECT_EQ(w->FrameRateText, "25.000");
    EXPECT_EQ(w->FrameRate, 25);
    EXPECT_EQ(w->WM[kPreview].Passes, 2);
    EXPECT_EQ(w->WM[kStandard].Passes, 0);
    EXPECT_EQ(w->WM[kDeluxe].Passes, 1);
    // Output goes beside the source as base name, underscore, mode name and .mp4.
    EXPECT_EQ(w->WM[kPreview].OutFile, clips / "clip one_preview.mp4");
    EXPECT_EQ(w->WM[kDeluxe].ModeName, "deluxe");
    EXPECT_FALSE(w.ui->GroupBox1->isEnabled());
    EXPECT_FALSE(w.ui->GroupBox2->isEnabled());
    EXPECT_FALSE(w.ui->GroupBox3->isEnabled());
    // Only the power-off box and the Start button, now captioned Halt, stay enabled during a job.
    EXPECT_TRUE(w.ui->CheckBox3->isEnabled());
    EXPECT_TRUE(w.ui->StartBtn->isEnabled());
    EXPECT_EQ(w.ui->StartBtn->text(), "Halt");
}

TEST(MainWindowTest, StartWithNoModeTickedProbesAndStopsSilently) {
    SetLanguage(false);
    ExeFolder folder;
    TempDir clips;
    const std::string clip = MakeClip(clips, "clip.avi");
    ASSERT_FALSE(clip.empty());
    Window w(folder);
    w->SetSource(QString::fromStdString(clip));
    ModalWatcher watch;
    w->StartBtnClick();
    // With no mode ticked, Start still probes (FrameRateText is filled) but starts no job and
    // shows no box.
    EXPECT_TRUE(watch.boxes.empty());
    EXPECT_EQ(w->FrameRateText, "25.000");
    EXPECT_EQ(w->Runner().AppState(), kAppIdle);
    EXPECT_TRUE(w.ui->GroupBox1->isEnabled());
}

// A source the frame server refuses: the probe's own message (the script's line and what is
// wrong) is the error box's text, and the window stays idle.
TEST(MainWindowTest, ProbeFailureShowsTheFrameServersMessageInAnErrorBox) {
    SetLanguage(false);
    ExeFolder folder;
    TempDir clips;
    const std::string audioOnly = clips / "sound.avi";
    std::string made;
    // ffmpeg builds an audio-only AVI; its output goes into made and is shown if the run fails.
    ASSERT_EQ(test::RunTool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "sine=duration=0.5", "-c:a", "pcm_s16le", audioOnly},
                            &made),
              0)
        << made;
    const std::string badScript = clips / "bad.avs";
    test::WriteFile(badScript, "\r\nNoSuchFilter(1)\r\n");
    struct Case {
        std::string source;
        const char* message;
    } cases[] = {{audioOnly, "has no video track"},
                 {badScript, "bad.avs, line 2: there is no function named 'NoSuchFilter'"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        Window w(folder);
        w.ui->ModeDX->setChecked(true);
        w->SetSource(QString::fromStdString(c.source));
        ModalWatcher watch;
        w->StartBtnClick();
        ASSERT_EQ(watch.boxes.size(), 1u);
        EXPECT_EQ(watch.boxes[0].icon, QMessageBox::Critical);
        EXPECT_TRUE(watch.boxes[0].text.contains(QString::fromUtf8(c.message)))
            << watch.boxes[0].text.toStdString();
        EXPECT_EQ(w->Runner().AppState(), kAppIdle);
    }
}

TEST(MessageBoxesTest, FailureTextGetsAFullStopAfterLettersOnly) {
    // A full stop is added only when the text ends in a letter, Latin or Cyrillic; ")" "," and "."
    // endings stay as they are, and empty stays empty.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"File not found", "File not found."},
                 {"List index out of bounds (255)", "List index out of bounds (255)"},
                 {"Done.", "Done."},
                 {"Ends in a comma,", "Ends in a comma,"},
                 {"Путь", "Путь."},
                 {"", ""}};
    for (const Case& c : cases)
        EXPECT_EQ(ExceptionText(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(MessageBoxesTest, YesNoBoxHasEnglishButtonsAtTheGivenPlace) {
    // Makes sure a QApplication exists; no window is needed since the parent is null.
    App();
    bool answered = false;
    ModalWatcher watch;
    answered = AskYesNo(nullptr, BoxKind::Warning, "Halt?", QPoint(210, 140));
    ASSERT_EQ(watch.boxes.size(), 1u);
    EXPECT_EQ(watch.boxes[0].title, "Warning");
    EXPECT_EQ(watch.boxes[0].icon, QMessageBox::Warning);
    // The buttons keep their mnemonic ampersands and are English whatever the UI language.
    EXPECT_EQ(watch.boxes[0].buttons, (QStringList{"&Yes", "&No"}));
    EXPECT_EQ(watch.boxes[0].topLeft, QPoint(210, 140));
    EXPECT_TRUE(answered);  // the watcher presses the first button
}

}  // namespace
}  // namespace tv
