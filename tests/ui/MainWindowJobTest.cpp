// The main window driving real jobs: the real tools of the build on small clips made here.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <string>

#include "MainWindowSupport.h"
#include "UiTestSupport.h"
#include "ui/JobPresenter.h"
#include "ui/MessageBoxes.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

using test::ExeFolder;
using test::MakeClip;
using test::ModalWatcher;
using test::Output;
using test::ProcessesMentioning;
using test::SeenBox;
using test::SetLanguage;
using test::TempDir;
using test::Touch;
using test::WaitFor;
using test::Window;

// Converts the test's UTF-8 std::string paths to QString for the window's API, so paths with
// spaces or non-ASCII names pass through unchanged.
QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// Power-off runs a harmless command that leaves a marker file.
struct PowerOffMarker {
    // Points the power-off setting at a command that only creates a file in the given folder, so a
    // test can tell whether power-off ran by checking for that file.
    explicit PowerOffMarker(const TempDir& dir) : path(dir / "powered-off") {
        setenv("TESSAVEL_POWEROFF_COMMAND", ("touch " + path).c_str(), 1);
    }
    // Unsets the variable again so a later test does not inherit this folder's command.
    ~PowerOffMarker() { unsetenv("TESSAVEL_POWEROFF_COMMAND"); }
    bool Seen() const { return fs::exists(path); }
    std::string path;
};

// Errors go to ec instead of throwing, so a missing folder gives an empty list; a temp folder that
// was deleted and one left empty both count as empty.
std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    return names;
}

bool Finished(Window& w) {
    return w->AppState() == kAppFinished;
}

TEST(MainWindowJobTest, PreviewRunsToDoneWithProgressTitlesAndATaggedMp4) {
    SetLanguage(false);
    ExeFolder folder;
    TempDir clips;
    // MakeClip returns an empty string when ffmpeg could not make the clip, so the test stops
    // there rather than failing later for an unrelated reason.
    const std::string clip = MakeClip(clips, "my clip.avi", 160, 120, 1.0);
    ASSERT_FALSE(clip.empty());
    const std::string other = clips / "other.avi";
    // Only the name of this file matters: it is dropped while the job runs to show that the job
    // keeps the clip chosen at Start.
    Touch(other);
    PowerOffMarker marker(clips);

    Window w(folder);
    w->show();
    w.ui->Edit1->setText("Some One");
    w.ui->Edit2->setText("My Title");
    w.ui->ModePrev->setChecked(true);
    w->SetSource(Q(clip));
    QStringList statuses, iconTexts, appTitles, captions;
    // Each slot records the visible text at the moment the signal fires, which gives the exact
    // order of texts and not just the final state; the form is the context, so the slots are
    // dropped with the form.
    JobPresenter* presenter = &w->Presenter();
    QObject::connect(presenter, &JobPresenter::statusChanged, w.form.get(),
                     [&] { statuses << w.ui->Label1->text(); });
    QObject::connect(presenter, &JobPresenter::appTitleChanged, w.form.get(), [&] {
        iconTexts << w->windowIconText();
        appTitles << ApplicationTitle();
    });
    QObject::connect(presenter, &JobPresenter::captionChanged, w.form.get(),
                     [&] { captions << w->windowTitle(); });

    // Created before Start so that every message box shown during the job is recorded; the test
    // expects none.
    ModalWatcher watch;
    w->StartBtnClick();
    // StartBtnClick switches state at once, so the encoding state and the Halt caption can be
    // checked without waiting.
    ASSERT_EQ(w->AppState(), kAppEncoding);
    EXPECT_EQ(w.ui->StartBtn->text(), "Halt");
    // While the job runs a drop changes the display only, and power-off ticked late counts.
    w->DropUrls({QUrl::fromLocalFile(Q(other))});
    EXPECT_EQ(w.ui->EditVideo->text(), "other.avi");
    // Power-off is ticked after Start, and the marker check further down shows it still takes
    // effect.
    w.ui->CheckBox3->setChecked(true);

    ASSERT_TRUE(WaitFor([&] { return Finished(w); }, 60000)) << w.ui->Label1->text().toStdString();
    // The exact list shows that each stage reports its status once and in this order, ending with
    // Done!.
    EXPECT_EQ(statuses, (QStringList{"Video preview pass 1 of 2...", "Video preview pass 2 of 2...",
                                     "Audio preview...", "Muxing preview...", "Done!"}));
    EXPECT_EQ(w.ui->Label1->text(), "Done!");
    EXPECT_EQ(w.ui->StartBtn->text(), "Exit");
    EXPECT_EQ(w.ui->ProgressBar1->value(), 100);

    // Progress titles on the task bar and in the caption; the caption keeps the last one.
    ASSERT_GE(iconTexts.size(), 2);
    EXPECT_EQ(appTitles, iconTexts);
    EXPECT_EQ(iconTexts.last(), "Done! - VOR 3.6");
    EXPECT_EQ(ApplicationTitle(), "Done! - VOR 3.6");
    const QRegularExpression appTitle("^\\d{1,3}% - VOR 3\\.6$");
    for (int i = 0; i + 1 < iconTexts.size(); ++i)
        EXPECT_TRUE(appTitle.match(iconTexts[i]).hasMatch()) << iconTexts[i].toStdString();
    EXPECT_TRUE(iconTexts.contains("100% - VOR 3.6"));
    const QRegularExpression caption("^\\d{1,3}% - Tessavel GUI 3\\.6$");
    ASSERT_FALSE(captions.isEmpty());
    for (const QString& c : captions)
        EXPECT_TRUE(caption.match(c).hasMatch()) << c.toStdString();
    // Unlike the icon text, the caption never shows Done! and stays at the last percentage.
    EXPECT_EQ(w->windowTitle(), "100% - Tessavel GUI 3.6");

    // The MP4 lies beside the clip chosen at Start, not beside the dropped one.
    const std::string mp4 = clips / "my clip_preview.mp4";
    ASSERT_TRUE(fs::exists(mp4));
    EXPECT_FALSE(fs::exists(clips / "other_preview.mp4"));
    // The path is single-quoted for the shell because it contains a space; default=nw=1 prints one
    // key=value per line and gives tags a "TAG:" prefix, which the searches below rely on.
    const std::string probe = Output(
        "ffprobe -v error -show_entries "
        "stream=codec_type,codec_name:stream_tags=handler_name:format_tags=artist,title,encoder "
        "-of default=nw=1 '" +
        mp4 + "'");
    for (const char* want :
         {"codec_name=h264", "codec_name=aac", "TAG:handler_name=Tessavel 3.6",
          "TAG:artist=Some One", "TAG:title=My Title", "TAG:encoder=Tessavel GUI 3.6_preview"})
        EXPECT_NE(probe.find(want), std::string::npos) << want << "\n" << probe;
    // Outside debug mode no work file may stay behind in the tools temp folder.
    EXPECT_TRUE(FilesIn(folder.Temp()).empty());

    EXPECT_TRUE(WaitFor([&] { return marker.Seen(); }, 5000));
    EXPECT_TRUE(watch.boxes.empty());

    // A finished window closes without a question.
    w.ui->StartBtn->click();
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(watch.boxes.empty());
}

TEST(MainWindowJobTest, CloseDuringAJobAsksBesideTheWindowNoGoesOnYesHaltsEverything) {
    SetLanguage(false);
    ExeFolder folder;
    TempDir clips;
    // A larger, longer clip keeps the job running long enough for both questions to be asked
    // mid-pass.
    const std::string clip = MakeClip(clips, "long clip.avi", 640, 360, 4.0);
    ASSERT_FALSE(clip.empty());
    Window w(folder);
    w->show();
    // A known window position lets the test check where each box appears relative to the frame.
    w->move(100, 60);
    w.ui->ModePrev->setChecked(true);
    w->SetSource(Q(clip));
    ModalWatcher watch;
    // The first box is answered No and every later one Yes, so the close button is refused and the
    // Halt button is accepted.
    watch.answer = [&](const SeenBox&) {
        return watch.boxes.size() == 1 ? QStringLiteral("&No") : QStringLiteral("&Yes");
    };
    w->StartBtnClick();
    // Requiring progress above zero makes sure the named pass has really started before the test
    // acts on it.
    auto running = [&](const char* status) {
        return WaitFor(
            [&] { return w.ui->Label1->text() == status && w.ui->ProgressBar1->value() > 0; },
            60000);
    };

    // The window's close button, answered No: the job goes on.
    ASSERT_TRUE(running("Video preview pass 1 of 2..."));
    // close() returns false when the question is answered No, and the job keeps running.
    EXPECT_FALSE(w->close());
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->AppState(), kAppEncoding);
    ASSERT_TRUE(running("Video preview pass 2 of 2..."));

    // Halt, answered Yes: the job ends where it stands and the window closes.
    w.ui->StartBtn->click();
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(w->Runner().Aborted());
    EXPECT_EQ(w->AppState(), kAppFinished);
    ASSERT_EQ(watch.boxes.size(), 2u);
    const QPoint frame = w->frameGeometry().topLeft();
    for (const SeenBox& b : watch.boxes) {
        EXPECT_EQ(b.title, "Warning");
        EXPECT_EQ(b.text, "Encoding in progress. Halt and quit?");
        EXPECT_EQ(b.icon, QMessageBox::Warning);
        EXPECT_EQ(b.buttons, (QStringList{"&Yes", "&No"}));
        // Every box sits at a fixed offset of (45, 130) from the window frame's top-left corner.
        EXPECT_EQ(b.topLeft, frame + QPoint(45, 130));
    }

    // The tools run from the folder's tools directory, so their command lines mention its path; an
    // empty result means every child process has ended.
    EXPECT_TRUE(WaitFor([&] { return ProcessesMentioning(folder.dir.Path()).empty(); }, 3000));
    EXPECT_TRUE(FilesIn(folder.Temp()).empty());
    EXPECT_FALSE(fs::exists(clips / "long clip_preview.mp4"));
    // Nothing starts afterwards.
    WaitFor([] { return false; }, 300);
    EXPECT_NE(w.ui->Label1->text(), "Audio preview...");
    EXPECT_TRUE(FilesIn(folder.Temp()).empty());
}

TEST(MainWindowJobTest, DebugModeKeepsTheLastModesWorkFilesAndWritesTheLog) {
    SetLanguage(false);
    ExeFolder folder;
    TempDir clips;
    const std::string clip = MakeClip(clips, "clip.avi", 160, 120, 1.0);
    ASSERT_FALSE(clip.empty());
    // The "DEBUG" argument turns on debug mode, which keeps work files, writes DebugInfo.log and
    // adds " debug" to the caption.
    Window w(folder, {"DEBUG"});
    w.ui->ModeDX->setChecked(true);
    w->SetSource(Q(clip));
    ModalWatcher watch;
    w->StartBtnClick();
    ASSERT_TRUE(WaitFor([&] { return Finished(w); }, 60000));
    EXPECT_EQ(w.ui->Label1->text(), "Done!");
    EXPECT_EQ(w->windowTitle(), "100% - Tessavel GUI 3.6 debug");
    const std::string log = test::ReadFile(folder.Temp() + "/DebugInfo.log");
    // One x264 run, the audio batch, the second MP4Box command and the name the MP4 was saved
    // under, one a line.
    const std::string tools = folder.dir.Path() + "/tools/";
    // Four newlines means exactly four entries, one per line: the x264 run, the audio batch, the
    // MP4Box command and the save name.
    ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
    // rfind with position 0 tests only whether the log starts with the quoted x264 path.
    EXPECT_EQ(log.rfind("\"" + tools + "x264\" --slow-firstpass ", 0), 0u) << log;
    EXPECT_NE(log.find(" --crf 17 "), std::string::npos) << log;
    // Entries end in "\r\n", so the audio batch line must come directly between the x264 line and
    // the MP4Box line.
    EXPECT_NE(log.find("\r\n\"" + tools + "temp/Snd.cmd\"\r\n\"" + tools + "MP4Box\" -add "),
              std::string::npos)
        << log;
    // The muxer works on a hidden temporary file beside the output, renamed after the tags.
    EXPECT_NE(log.find("-new \"" + clips.Path() + "/.clip_deluxe.part-"), std::string::npos) << log;
    EXPECT_NE(log.find(".mp4\" as \"" + clips.Path() + "/clip_deluxe.mp4\"\r\n"), std::string::npos)
        << log;
    // The raw video stream stays in the temp folder only because debug mode keeps work files.
    EXPECT_TRUE(fs::exists(folder.Temp() + "/video.264"));
    // In debug mode the last MP4Box run writes no tags.
    const std::string probe = Output(
        "ffprobe -v error -show_entries format_tags=encoder "
        "-of default=nw=1 '" +
        clips / "clip_deluxe.mp4" + "'");
    EXPECT_EQ(probe.find("Tessavel GUI"), std::string::npos) << probe;
    EXPECT_TRUE(watch.boxes.empty());
}

// One run of the failing-muxer test: interface language, the power-off setting at Start, and the
// status and button texts expected in that language.
struct FailingCase {
    bool russian;
    bool powerOff;
    const char* status;
    const char* exitText;
    const char* heading;  // of the box that lists the messages; none with power-off
};

const FailingCase kFailingCases[] = {
    {false, false, "Failed: preview", "Exit", "These modes failed:\npreview: "},
    {true, true, "Ошибка: превью", "Выход", nullptr},
};

TEST(MainWindowJobTest, FailingMuxerEndsWithTheFailedStatusInsteadOfDone) {
    for (const FailingCase& c : kFailingCases) {
        // Labels any failure with the case's status text, since both cases run in one test.
        SCOPED_TRACE(c.status);
        SetLanguage(c.russian);
        ExeFolder folder;
        // The fake MP4Box writes a message to stderr and exits with 1; the test expects that
        // message to reach the error box.
        folder.ReplaceTool("MP4Box", "echo 'MP4Box: out of order' >&2\nexit 1");
        TempDir clips;
        const std::string clip = MakeClip(clips, "clip.avi", 160, 120, 1.0);
        ASSERT_FALSE(clip.empty());
        PowerOffMarker marker(clips);
        Window w(folder);
        w->show();
        w.ui->ModePrev->setChecked(true);
        w.ui->CheckBox3->setChecked(c.powerOff);  // its value at Start
        w->SetSource(Q(clip));
        ModalWatcher watch;
        w->StartBtnClick();
        ASSERT_TRUE(WaitFor([&] { return Finished(w); }, 60000));
        EXPECT_EQ(w.ui->Label1->text(), QString::fromUtf8(c.status));
        EXPECT_EQ(w.ui->StartBtn->text(), QString::fromUtf8(c.exitText));
        EXPECT_EQ(w->windowIconText(), QString::fromUtf8(c.status) + " - VOR 3.6");
        EXPECT_FALSE(fs::exists(clips / "clip_preview.mp4"));
        EXPECT_TRUE(FilesIn(folder.Temp()).empty());
        // Without power-off, one Error box lists the failed modes and power-off never runs; with
        // power-off, the command runs and no box is shown.
        if (c.heading) {
            ASSERT_TRUE(WaitFor([&] { return !watch.boxes.empty(); }, 5000));
            ASSERT_EQ(watch.boxes.size(), 1u);
            EXPECT_EQ(watch.boxes[0].title, "Error");
            EXPECT_TRUE(watch.boxes[0].text.startsWith(QString::fromUtf8(c.heading)))
                << watch.boxes[0].text.toStdString();
            EXPECT_TRUE(watch.boxes[0].text.contains("out of order"))
                << watch.boxes[0].text.toStdString();
            EXPECT_FALSE(marker.Seen());
        } else {
            EXPECT_TRUE(WaitFor([&] { return marker.Seen(); }, 5000));
            // A short fixed pause so that a box shown just after power-off would still be recorded
            // before the check.
            WaitFor([] { return false; }, 200);
            EXPECT_TRUE(watch.boxes.empty());
        }
    }
}

}  // namespace
}  // namespace tv
