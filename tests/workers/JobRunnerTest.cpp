// The job runner end to end: real tools from the build's tools folder, real clips made by
// ffmpeg, outputs checked with ffprobe.
#include "workers/JobRunner.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "WorkersTestSupport.h"
#include "job/Commands.h"
#include "platform/Process.h"
#include "ui/JobPresenter.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

using namespace tv::test;

// SetUp symlinks each of these from the build's tools folder into the temporary tools folder and
// fails if one is not built. Tests that put a script in place of one of them link the real tool
// back afterwards, so the next case runs with it again.
const char* const kTools[] = {"x264", "wavi", "batch", "neroAacEnc", "MP4Box", "MediaInfo"};

// ffprobe's answer reduced to the format block and one video and one audio stream. ok holds only
// when a video stream was found, so a failed ffprobe run and a file with sound alone both read as
// not ok.
struct Probe {
    bool ok = false;
    QJsonObject format;
    QJsonObject video;
    QJsonObject audio;
    bool hasAudio = false;
    // A missing tags object or key gives an empty string, which is how the debug-mode test sees
    // that no artist was written.
    QString Tag(const char* key) const { return format["tags"].toObject()[key].toString(); }
    double AudioDuration() const { return audio["duration"].toString().toDouble(); }
};

// Runs ffprobe with JSON output on the file. A nonzero exit returns the default Probe, so ok and
// hasAudio are both false.
Probe FfProbe(const std::string& file) {
    std::string out;
    int code = RunProcess(
        {"ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json", file}, {}, &out);
    Probe p;
    if (code != 0)
        return p;
    // Output that is not JSON gives an empty object: no streams are found and ok stays false.
    QJsonObject root = QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
    p.format = root["format"].toObject();
    // When a file has several streams of one kind, the last one listed is the one kept.
    for (const auto& v : root["streams"].toArray()) {
        QJsonObject s = v.toObject();
        if (s["codec_type"] == "video")
            p.video = s;
        if (s["codec_type"] == "audio")
            p.audio = s, p.hasAudio = true;
    }
    p.ok = !p.video.isEmpty();
    return p;
}

// The names in a folder, hidden ones too, sorted.
std::vector<std::string> FilesIn(const std::string& dir) {
    // Entries come in no fixed order, so they are sorted before tests compare them with expected
    // lists. Because hidden files are included, a leftover ".NAME.part-XXXXXX.mp4" beside the
    // outputs makes such a comparison fail.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The short word that starts each stage event in Screen. kStageNone, and any value not listed,
// gives "none".
const char* StageName(StageValue stage) {
    switch (stage) {
        case kStageVideo:
            return "video";
        case kStageAudio:
            return "audio";
        case kStageMux:
            return "mux";
        case kStageNone:
            break;
    }
    return "none";
}

// The runner's events in short, and what the window's presenter shows of them.
struct Screen {
    // "video preview 1/2", "progress 100" (the last of a run of progress events), "made
    // preview clip_preview.mp4", "failed preview: MESSAGE", "job made 1 failed 0".
    std::vector<std::string> events;
    // What the presenter reports, kept in order so a test can compare the whole sequence or look
    // at its last entry.
    QStringList statuses;
    std::vector<int> progress;
    QStringList appTitles;
    QStringList captions;
    // Counts jobFinished signals; Run expects exactly one, and the abort tests expect none.
    int finishedCount = 0;
    // Ok() of the last jobFinished event; it stays false when the job never finished.
    bool ok = false;
    std::vector<ModeFinishedEvent> modes;  // as the runner told them
    bool powerOff = false;
    // The window's presenter, in the language and with the caption the job is shown in.
    std::shared_ptr<JobPresenter> presenter = std::make_shared<JobPresenter>();

    // Must be called before Start, or the first stage event and status are lost. The presenter is
    // given the runner first, so its own signals feed statuses, progress, appTitles and captions
    // while the lambdas below record the runner's events.
    void Attach(JobRunner& r) {
        presenter->Attach(&r);
        // For example "video preview 1/2" in a two-pass mode, "video deluxe 0/1" in a one-pass
        // mode, and "audio deluxe" or "mux deluxe" with no pass numbers.
        QObject::connect(&r, &JobRunner::stageStarted, [this](const StageStartedEvent& e) {
            events.push_back(std::string(StageName(e.stage)) + " " + e.modeName +
                             (e.stage == kStageVideo
                                  ? " " + std::to_string(e.pass) + "/" + std::to_string(e.passCount)
                                  : ""));
        });
        // A run of progress events keeps only its last value: 10, 55 and 100 become one "progress
        // 100". Any other event ends the run, so the next progress starts a new entry.
        QObject::connect(&r, &JobRunner::progressed, [this](int p) {
            if (!events.empty() && events.back().rfind("progress ", 0) == 0)
                events.pop_back();
            events.push_back("progress " + std::to_string(p));
        });
        // Only the output's file name is kept, so a made mode reads "made deluxe clip_deluxe.mp4";
        // a failed one carries the runner's message.
        QObject::connect(&r, &JobRunner::modeFinished, [this](const ModeFinishedEvent& e) {
            modes.push_back(e);
            events.push_back(e.made ? "made " + e.modeName + " " +
                                          fs::path(e.outFile).filename().string()
                                    : "failed " + e.modeName + ": " + e.message);
        });
        QObject::connect(presenter.get(), &JobPresenter::statusChanged,
                         [this](const QString& s) { statuses << s; });
        QObject::connect(presenter.get(), &JobPresenter::progressChanged,
                         [this](int p) { progress.push_back(p); });
        QObject::connect(presenter.get(), &JobPresenter::appTitleChanged,
                         [this](const QString& s) { appTitles << s; });
        QObject::connect(presenter.get(), &JobPresenter::captionChanged,
                         [this](const QString& s) { captions << s; });
        // Counts the event and reads Ok() from it, so a second jobFinished shows up as a count of
        // two.
        QObject::connect(&r, &JobRunner::jobFinished, [this](const JobFinishedEvent& e) {
            events.push_back("job made " + std::to_string(e.made.size()) + " failed " +
                             std::to_string(e.failed.size()));
            ++finishedCount;
            ok = e.Ok();
        });
        // The power-off request must come after the one jobFinished; the check inside the handler
        // catches an early or repeated request.
        QObject::connect(&r, &JobRunner::powerOffRequested, [this] {
            EXPECT_EQ(finishedCount, 1);
            powerOff = true;
        });
    }
};

// Each test gets a temporary exe folder whose tools subfolder holds links to the built tools and
// the tools/temp work folder, and a temporary clips folder holding the source clip and receiving
// the outputs.
class JobRunnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The one QApplication must exist before any runner, presenter or event loop is used.
        App();
        ASSERT_FALSE(BinDir().empty()) << "TESSAVEL_BIN_DIR is not set";
        realTools = ToolsDir();
        // The work folder is created before the links, so the runner finds it in place.
        fs::create_directories(exe / "tools/temp");
        for (const char* t : kTools) {
            ASSERT_TRUE(fs::exists(realTools + t)) << realTools + t << " is not built";
            // Links rather than copies: a test can delete one and write a script in its place
            // without touching the build, and restore it by linking again.
            fs::create_symlink(realTools + t, exe / ("tools/" + std::string(t)));
        }
        // The tool paths are derived from the exe folder. The check below pins the work folder to
        // tools/temp/ with its trailing slash, which paths.workDir + f relies on.
        paths = ToolPaths::For(exe.Path(), "Tessavel");
        ASSERT_EQ(paths.workDir, exe / "tools/temp/");
        fs::create_directories(clips.Path());
        // Output and ready-sound names come from this stem, for example clip_preview.mp4 and
        // clip.m4a.
        source = clips / "clip.avi";
    }

    // A clip of w×h at 25 fps, seconds long, with a 440 Hz tone unless sound is false.
    void MakeClip(const std::string& path, int w, int h, double seconds, bool sound = true,
                  bool noise = false) {
        // A sample rate of 0 gives a clip without sound. The noise filter gives pictures that
        // change from frame to frame.
        test::MakeClip(path, {.width = w,
                              .height = h,
                              .sampleRate = sound ? 48000 : 0,
                              .channels = 0,
                              .seconds = seconds,
                              .quality = 2,
                              .gop = 0,
                              .filter = noise ? "noise=alls=10:allf=t" : ""});
    }

    // Replaces a tool of the tools folder with a shell script.
    void ReplaceTool(const std::string& tool, const std::string& body) {
        // The link is removed first so that writing the script cannot follow it and overwrite the
        // real tool in the build folder.
        fs::remove(exe / ("tools/" + tool));
        WriteScript(exe / ("tools/" + tool), body);
    }

    // ticks are the preview, standard and deluxe choices in that order. Mode names and the
    // presenter's look come from the chosen language. Because the look is set on the current
    // screen's presenter, a test that resets screen must do so before calling Setup.
    JobSetup Setup(ModeTicks ticks, bool russian = false, bool crf = false, bool debug = false) {
        JobSetup s;
        s.Paths = paths;
        SetDefaults(s.Modes);
        const UiTexts texts = MakeUiTexts(russian);
        // From kPreview to kDeluxe inclusive, so all three modes get their language's names.
        for (int m = kPreview; m <= kDeluxe; ++m)
            s.Modes[m].ModeName = texts.ModeNames[m];
        // The debug caption ends in " debug", which the debug-mode test finds in its last caption.
        screen.presenter->SetLook(texts, "3.6",
                                  debug ? "Tessavel GUI 3.6 debug" : "Tessavel GUI 3.6");
        // CRF applies to standard only; the ready-sound tests use it to make standard take a ready
        // .m4a.
        s.Modes[kStandard].CrfOn = crf;
        // The passes are set from the ticks before FillWM fills each mode's remaining fields from
        // the same ticks, the source and the frame rate.
        SetPassesFromTicks(s.Modes, ticks);
        FillWM(s.Modes, ticks, source, "25.000");
        s.Source = source;
        s.Author = "Someone";
        s.Title = "A clip";
        s.FrameRate = 25;
        s.DebugMode = debug;
        return s;
    }

    // Runs a job to its end.
    void Run(JobRunner& runner, JobSetup setup, int timeoutMs = 120000) {
        // Attached before Start so no early event is missed.
        screen.Attach(runner);
        runner.Start(std::move(setup));
        // RunUntil handles events until the job finishes or the time runs out; on a timeout the
        // presenter's status says where the job stopped.
        ASSERT_TRUE(RunUntil([&] { return screen.finishedCount > 0; }, timeoutMs))
            << "status: " << screen.presenter->Status().toStdString();
        // Events keep being handled for 50 ms with a condition that never holds, so a late second
        // jobFinished would still be counted below.
        RunUntil([] { return false; }, 50);  // nothing may follow the end
        EXPECT_EQ(screen.finishedCount, 1);
        EXPECT_EQ(runner.AppState(), kAppFinished);
    }

    // Names in the work folder in directory order; tests that need an order sort them themselves.
    std::vector<std::string> WorkFilesLeft() const {
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(paths.workDir))
            left.push_back(e.path().filename().string());
        return left;
    }

    // Waits up to 2 s for every process whose command line names the exe folder, meaning the tools
    // and the scripts that replace them, to end.
    void ExpectNoProcessOfOurs() {
        bool gone = RunUntil([&] { return ProcessesMentioning(exe.Path()).empty(); }, 2000);
        EXPECT_TRUE(gone) << ProcessesMentioning(exe.Path()).size() << " processes left";
    }

    // The encoder tag carries the mode's suffix, for example "Tessavel GUI 3.6_preview", while the
    // video's handler name has none.
    void ExpectTagged(const Probe& p, const std::string& suffix) {
        EXPECT_EQ(p.Tag("artist"), "Someone");
        EXPECT_EQ(p.Tag("title"), "A clip");
        EXPECT_EQ(p.Tag("encoder"), QString::fromStdString("Tessavel GUI 3.6" + suffix));
        EXPECT_EQ(p.video["tags"].toObject()["handler_name"].toString(), "Tessavel 3.6");
    }

    // Fresh folders for every test, so outputs and scripts from one test never reach another.
    TempDir exe{"tv_exe_"};
    TempDir clips{"tv_clips_"};
    std::string realTools;
    ToolPaths paths;
    std::string source;
    Screen screen;
};

// One mode per run, the Russian case with power-off set, so texts and the power-off request are
// checked in both states.
TEST_F(JobRunnerTest, EachModeAloneInBothLanguages) {
    MakeClip(source, 160, 120, 1);
    struct Case {
        ModeTicks ticks;
        bool russian;
        QStringList statuses;
        const char* out;
        const char* suffix;
    } cases[] = {
        {{true, false, false},
         false,
         {"Video preview pass 1 of 2...", "Video preview pass 2 of 2...", "Audio preview...",
          "Muxing preview...", "Done!"},
         "clip_preview.mp4",
         "_preview"},
        {{false, true, false},
         true,
         {"Видео стандартная проход 1 из 2...", "Видео стандартная проход 2 из 2...",
          "Аудио стандартная...", "Муксинг стандартная...", "Готово!"},
         "clip_standard.mp4",
         "_standard"},
        {{false, false, true},
         false,
         {"Video deluxe...", "Audio deluxe...", "Muxing deluxe...", "Done!"},
         "clip_deluxe.mp4",
         "_deluxe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        // A new Screen for each case, made before Setup so that SetLook reaches the presenter Run
        // attaches.
        screen = Screen();
        JobRunner runner;
        // Power-off is on only in the Russian case, so powerOff must follow c.russian exactly.
        runner.setPowerOff(c.russian);
        Run(runner, Setup(c.ticks, c.russian));
        EXPECT_EQ(screen.statuses, c.statuses);
        EXPECT_TRUE(screen.ok);
        EXPECT_EQ(screen.powerOff, c.russian);
        EXPECT_EQ(screen.progress.back(), 100);
        EXPECT_EQ(screen.appTitles.back(),
                  QString(c.russian ? "Готово! - VOR 3.6" : "Done! - VOR 3.6"));
        EXPECT_EQ(screen.captions.back(), "100% - Tessavel GUI 3.6");
        // While working, the app title shows the percentage; only the last title shows the result.
        EXPECT_TRUE(screen.appTitles.contains("100% - VOR 3.6"));
        Probe p = FfProbe(clips / c.out);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.video["codec_name"], "h264");
        EXPECT_EQ(p.video["width"].toInt(), 160);
        EXPECT_EQ(p.video["height"].toInt(), 120);
        EXPECT_EQ(p.video["r_frame_rate"], "25/1");
        EXPECT_EQ(p.video["avg_frame_rate"], "25/1");
        // 1 s at 25 fps is 25 frames.
        EXPECT_EQ(p.video["nb_frames"], "25");
        ASSERT_TRUE(p.hasAudio);
        EXPECT_EQ(p.audio["codec_name"], "aac");
        ExpectTagged(p, c.suffix);
        EXPECT_TRUE(WorkFilesLeft().empty());
        // Each output is removed once checked, so the clips folder holds only the source when the
        // next case starts.
        fs::remove(clips / c.out);
    }
}

// The three modes run one after another in preview, standard, deluxe order, and only one Done!
// ends the whole job.
TEST_F(JobRunnerTest, AllThreeModesInOrder) {
    MakeClip(source, 160, 120, 1);
    JobRunner runner;
    Run(runner, Setup({true, true, true}));
    EXPECT_EQ(
        screen.statuses,
        QStringList({"Video preview pass 1 of 2...", "Video preview pass 2 of 2...",
                     "Audio preview...", "Muxing preview...", "Video standard pass 1 of 2...",
                     "Video standard pass 2 of 2...", "Audio standard...", "Muxing standard...",
                     "Video deluxe...", "Audio deluxe...", "Muxing deluxe...", "Done!"}));
    EXPECT_TRUE(screen.ok);
    EXPECT_TRUE(WorkFilesLeft().empty());
    for (const char* out : {"clip_preview.mp4", "clip_standard.mp4", "clip_deluxe.mp4"}) {
        Probe p = FfProbe(clips / out);
        ASSERT_TRUE(p.ok) << out;
        EXPECT_EQ(p.video["width"].toInt(), 160) << out;
        EXPECT_EQ(p.video["avg_frame_rate"], "25/1") << out;
        EXPECT_TRUE(p.hasAudio) << out;
    }
}

TEST_F(JobRunnerTest, TwoPassModesMeetTheirBitrates) {
    // Moving, lightly noisy pictures: two-pass rate control has something to work with.
    MakeClip(source, 320, 240, 3, true, true);
    JobRunner runner;
    Run(runner, Setup({true, true, false}), 240000);
    EXPECT_TRUE(screen.ok);
    // Defaults: preview 481 + 51.2 kbit/s, standard 1918 + 133.12 kbit/s.
    struct Target {
        const char* file;
        double video, audio;
    } targets[] = {{"clip_preview.mp4", 481, 51.2}, {"clip_standard.mp4", 1918, 133.12}};
    for (const auto& t : targets) {
        SCOPED_TRACE(t.file);
        Probe p = FfProbe(clips / t.file);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.video["width"].toInt(), 320);
        EXPECT_EQ(p.video["height"].toInt(), 240);
        EXPECT_EQ(p.video["avg_frame_rate"], "25/1");
        EXPECT_EQ(p.video["nb_frames"], "75");
        // ffprobe gives bit rates in bit/s as strings; dividing by 1000 gives kbit/s.
        const double video = p.video["bit_rate"].toString().toDouble() / 1000;
        const double total = p.format["bit_rate"].toString().toDouble() / 1000;
        std::printf("%s: video %.1f kbit/s (target %.1f), total %.1f kbit/s (target %.1f)\n",
                    t.file, video, t.video, total, t.video + t.audio);
        // Within 10%: preview video 481 ± 48.1 kbit/s, preview total 532.2 ± 53.22 kbit/s.
        EXPECT_NEAR(video, t.video, t.video * 0.10);
        EXPECT_NEAR(total, t.video + t.audio, (t.video + t.audio) * 0.10);
        EXPECT_TRUE(p.hasAudio);
    }
}

TEST_F(JobRunnerTest, ReadyM4aReplacesTheAudioStageOnlyForSdDeluxeAndDeluxe) {
    MakeClip(source, 160, 120, 1);
    // A ready sound track twice as long as the clip, so that its use shows in the MP4.
    ASSERT_EQ(RunProcess({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                          "sine=frequency=1000:sample_rate=48000", "-t", "2", "-c:a", "aac",
                          clips / "clip.m4a"},
                         {}),
              0);
    // Kept so the end of the test can check that no mode changed the ready file.
    const std::string readyBefore = ReadFile(clips / "clip.m4a");
    struct Case {
        ModeTicks ticks;
        bool crf;
        QStringList statuses;
        const char* out;
        bool usesReady;
    } cases[] = {
        {{false, true, false},
         true,
         {"Video standard...", "Muxing standard...", "Done!"},
         "clip_standard.mp4",
         true},
        {{true, false, false},
         false,
         {"Video preview pass 1 of 2...", "Video preview pass 2 of 2...", "Audio preview...",
          "Muxing preview...", "Done!"},
         "clip_preview.mp4",
         false},
        {{false, false, true},
         false,
         {"Video deluxe...", "Muxing deluxe...", "Done!"},
         "clip_deluxe.mp4",
         true},
    };
    // With the ready file in use, the statuses skip the audio stage: standard with CRF and deluxe
    // take it, while preview encodes its own sound.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        screen = Screen();
        JobRunner runner;
        Run(runner, Setup(c.ticks, false, c.crf));
        EXPECT_EQ(screen.statuses, c.statuses);
        Probe p = FfProbe(clips / c.out);
        ASSERT_TRUE(p.hasAudio);
        // The ready track lasts 2 s against the clip's 1 s, so the sound's duration shows which
        // track was muxed.
        if (c.usesReady)
            EXPECT_NEAR(p.AudioDuration(), 2.0, 0.1);
        else
            EXPECT_NEAR(p.AudioDuration(), 1.0, 0.1);
    }
    EXPECT_EQ(ReadFile(clips / "clip.m4a"), readyBefore);
}

// The same standard-with-CRF run as above, but with no clip.m4a beside the source: the audio stage
// runs and the sound lasts as long as the clip.
TEST_F(JobRunnerTest, SdDeluxeWithoutReadyM4aEncodesTheSound) {
    MakeClip(source, 160, 120, 1);
    JobRunner runner;
    Run(runner, Setup({false, true, false}, false, true));
    EXPECT_EQ(screen.statuses, QStringList({"Video standard...", "Audio standard...",
                                            "Muxing standard...", "Done!"}));
    Probe p = FfProbe(clips / "clip_standard.mp4");
    ASSERT_TRUE(p.hasAudio);
    EXPECT_NEAR(p.AudioDuration(), 1.0, 0.1);
}

// A source with one picture and one sound frame that cannot be decoded: both modes are made,
// their events carry the damage once each (the two passes of preview report it twice), the
// final status names them, and the sound stays as long as the pictures.
TEST_F(JobRunnerTest, ConcealedDamageIsCarriedByTheModesEventAndShownInTheStatus) {
    // 4 s at 25 fps gives 100 pictures, the count the warnings below expect.
    ASSERT_TRUE(test::MakeClip(
        source,
        {.width = 160, .height = 120, .seconds = 4, .quality = 2, .gop = 12, .audioCodec = "ac3"}));
    // These two calls, with empty lists, are used for their counts of picture and sound chunks;
    // the next two damage the middle chunk of each kind.
    const int pictures = DamageAviChunks(source, "dc", {});
    const int packets = DamageAviChunks(source, "wb", {});
    DamageAviChunks(source, "dc", {pictures / 2});
    DamageAviChunks(source, "wb", {packets / 2});
    JobRunner runner;
    Run(runner, Setup({true, false, true}));
    ASSERT_TRUE(screen.ok) << screen.statuses.join(" | ").toStdString();
    // Preview and deluxe were ticked, so two mode events.
    ASSERT_EQ(screen.modes.size(), 2u);
    for (const ModeFinishedEvent& m : screen.modes) {
        ASSERT_EQ(m.warnings.size(), 2u) << m.modeName;
        EXPECT_NE(m.warnings[0].find("1 of 100 video frames could not be decoded"),
                  std::string::npos)
            << m.warnings[0];
        EXPECT_NE(m.warnings[1].find("1 of " + std::to_string(packets) + " sound packets"),
                  std::string::npos)
            << m.warnings[1];
        // The sound warning names the source's path.
        EXPECT_NE(m.warnings[1].find(source), std::string::npos);
        Probe p = FfProbe(m.outFile);
        ASSERT_TRUE(p.hasAudio);
        EXPECT_NEAR(p.AudioDuration(), 4.0, 0.05) << m.modeName;
    }
    // One final status lists every mode that concealed damage.
    EXPECT_EQ(screen.statuses.back(), "Done! (preview, deluxe: damaged source concealed)");
    EXPECT_EQ(screen.appTitles.back(), "Done! - VOR 3.6");
}

TEST_F(JobRunnerTest, DebugModeLogsTheCommandsAndKeepsTheLastModesFiles) {
    MakeClip(source, 160, 120, 1);
    JobSetup setup = Setup({true, false, true}, false, false, true);
    // The modes as Setup made them, kept to build the commands the log must hold.
    const WorkModes wm = setup.Modes;
    JobRunner runner;
    Run(runner, setup);
    EXPECT_TRUE(screen.ok);
    // The audio stage is logged as the quoted batch path.
    const std::string batch = "\"" + paths.audioBatch + "\"";
    // The muxer works on a hidden temporary file beside the output, which gets the output's
    // name after the tags: the log names that file (its six random characters as XXXXXX here).
    auto muxed = [&](int m, const char* stem) {
        WMR w = wm[m];
        const std::string temp = clips / (std::string(".") + stem + ".part-XXXXXX.mp4");
        w.OutFile = temp;
        return std::vector<std::string>{MuxCommand(paths, w, paths.audioStream).Render(),
                                        "Saved \"" + temp + "\" as \"" + wm[m].OutFile + "\""};
    };
    // Preview logs pass 1 and pass 2 of x264, deluxe one pass numbered 0; each mode then logs its
    // batch, mux command and rename, in run order.
    std::vector<std::string> expected{
        VideoCommand(paths, wm[kPreview], 25, 1).Render(),
        VideoCommand(paths, wm[kPreview], 25, 2).Render(),
        batch,
        muxed(kPreview, "clip_preview")[0],
        muxed(kPreview, "clip_preview")[1],
        VideoCommand(paths, wm[kDeluxe], 25, 0).Render(),
        batch,
        muxed(kDeluxe, "clip_deluxe")[0],
        muxed(kDeluxe, "clip_deluxe")[1],
    };
    std::string log;
    // Each line ends in CRLF, the last one too.
    for (const auto& l : expected)
        log += l + "\r\n";
    // The six random characters of each temporary name become XXXXXX, so the log can be compared
    // with the text built above.
    const std::regex unique(R"(\.part-[A-Za-z0-9]{6}\.mp4)");
    EXPECT_EQ(std::regex_replace(ReadFile(paths.debugLog), unique, ".part-XXXXXX.mp4"), log);
    // The deluxe run's work files stay; the preview's statistics went with its clean-up.
    for (const char* f : {"Vid.avs", "Snd.cmd", "Snd.m4a", "video.264", "DebugInfo.log"})
        EXPECT_TRUE(fs::exists(paths.workDir + f)) << f;
    // The statistics file is gone, although debug mode keeps the deluxe work files listed above.
    EXPECT_FALSE(fs::exists(paths.statsFile));
    EXPECT_NE(ReadFile(paths.script).find("v.Crop(0,0,-CW,-CH)\r\n"), std::string::npos);
    EXPECT_EQ(screen.captions.back(), "100% - Tessavel GUI 3.6 debug");
    // In debug mode the third run carries no tags.
    for (const char* out : {"clip_preview.mp4", "clip_deluxe.mp4"}) {
        Probe p = FfProbe(clips / out);
        ASSERT_TRUE(p.ok) << out;
        EXPECT_TRUE(p.hasAudio) << out;
        // No artist tag and not the tagged handler name: debug runs are left untagged.
        EXPECT_TRUE(p.Tag("artist").isEmpty()) << out;
        EXPECT_NE(p.video["tags"].toObject()["handler_name"].toString(), "Tessavel 3.6");
    }
}

// Halt at a chosen moment: the close query is answered Yes as soon as ready() holds.
class AbortTest : public JobRunnerTest {
  protected:
    // Starts the job, waits until ready() holds, then answers the close query Yes and checks that
    // every process group of the job dies, that no later event finishes the job and that a second
    // close is accepted without asking.
    void HaltWhen(JobRunner& runner, JobSetup setup, const std::function<bool()>& ready) {
        screen.Attach(runner);
        runner.Start(std::move(setup));
        // Finishing also ends the wait, so a job faster than ready() fails at once instead of
        // after 120 s.
        ASSERT_TRUE(RunUntil([&] { return ready() || screen.finishedCount; }, 120000));
        ASSERT_EQ(screen.finishedCount, 0) << "the job ended before the halt";
        // Cleared because one test can halt several times.
        groups.clear();
        // Groups are taken before the abort, while the job's processes still run.
        for (pid_t pid : ProcessesMentioning(exe.Path()))
            groups.insert(GroupOf(pid));
        EXPECT_FALSE(groups.empty());
        bool asked = false;
        // The assignment's value is true, so the query is answered Yes and the call must accept
        // the close.
        EXPECT_TRUE(runner.CloseQuery([&] { return asked = true; }));
        EXPECT_TRUE(asked);
        EXPECT_TRUE(runner.Aborted());
        // SIGKILL reaches the members of a group at once; they are gone a moment later.
        for (pid_t g : groups)
            EXPECT_TRUE(RunUntil([&] { return LiveMembersOfGroup(g) == 0; }, 1000)) << g;
        ExpectNoProcessOfOurs();
        // Events are handled for 300 ms more, so a completion already posted would be delivered
        // here.
        RunUntil([] { return false; }, 300);  // a late notification changes nothing
        EXPECT_EQ(screen.finishedCount, 0);
        // After an abort the close is accepted at once; the callback fails the test if it is
        // asked.
        EXPECT_TRUE(runner.CloseQuery([] {
            ADD_FAILURE() << "asked again";
            return false;
        }));
    }
    std::set<pid_t> groups;
};

TEST_F(AbortTest, HaltDuringTheVideoStage) {
    // 640×480 and 8 s, so that x264 is still encoding when the halt comes.
    MakeClip(source, 640, 480, 8);
    JobRunner runner;
    HaltWhen(runner, Setup({true, false, false}), [&] {
        return !screen.progress.empty() && screen.progress.back() > 0 &&
               !ProcessesMentioning(paths.videoStream).empty();
    });
    EXPECT_EQ(screen.statuses.back(), "Video preview pass 1 of 2...");
    EXPECT_EQ(WorkFilesLeft(), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(clips / "clip_preview.mp4"));
}

TEST_F(AbortTest, HaltDuringTheSecondPassLeavesNoFrameCache) {
    MakeClip(source, 640, 480, 8);
    JobRunner runner;
    // The frame-cache file beside the statistics file exists only during the second pass; the halt
    // comes once it is there and must remove it too.
    HaltWhen(runner, Setup({true, false, false}), [&] {
        return !screen.statuses.empty() &&
               screen.statuses.back() == "Video preview pass 2 of 2..." &&
               !screen.progress.empty() && screen.progress.back() > 0 &&
               fs::exists(paths.statsFile + ".frames");
    });
    EXPECT_EQ(WorkFilesLeft(), std::vector<std::string>());
}

TEST_F(AbortTest, HaltDuringTheAudioStageEndsTheBatchAndItsPrograms) {
    MakeClip(source, 64, 48, 1);
    // The script waits 30 s before running the real encoder, which keeps the audio stage open for
    // the halt.
    ReplaceTool("neroAacEnc", "sleep 30\nexec '" + realTools + "neroAacEnc' \"$@\"");
    JobRunner runner;
    HaltWhen(runner, Setup({false, false, true}), [&] {
        return screen.statuses.contains("Audio deluxe...") &&
               !ProcessesMentioning(paths.audioBatch).empty() &&
               !ProcessesMentioning(exe / "tools/neroAacEnc").empty();
    });
    EXPECT_TRUE(WorkFilesLeft().empty());
    EXPECT_FALSE(fs::exists(clips / "clip_deluxe.mp4"));
}

TEST_F(AbortTest, HaltDuringMuxingLeavesNoHalfMadeMp4) {
    MakeClip(source, 64, 48, 1);
    // The first two runs make the MP4 (under the job's temporary name); the tagging run hangs
    // with its own temporary file begun, as an MP4Box killed while writing leaves it.
    ReplaceTool("MP4Box",
                "for last; do :; done\n"
                "case \"$*\" in *-itags*) : > \"$(dirname \"$last\")/.$(basename \"$last\" "
                ".mp4).part-Ab12Cd.mp4\"; sleep 30 ;; esac\nexec '" +
                    realTools + "MP4Box' \"$@\"");
    JobRunner runner;
    std::string temp;
    HaltWhen(runner, Setup({false, false, true}), [&] {
        // The temporary name is read on every poll, so it holds the value the runner had when the
        // halt came.
        temp = runner.MuxTemporary();
        return !ProcessesMentioning(exe / "tools/MP4Box -itags").empty();
    });
    EXPECT_TRUE(WorkFilesLeft().empty());
    // The MP4 was never visible under its name; nothing of the job is left beside the source.
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(fs::path(temp).parent_path(), fs::path(clips.Path()));
    // Neither the job's temporary MP4 nor the script's part file may be left beside the source.
    EXPECT_EQ(FilesIn(clips.Path()), std::vector<std::string>{"clip.avi"});
    EXPECT_TRUE(runner.Created().empty());
}

// The job finishes while the modal query is open, so answering Yes must not abort it.
TEST_F(AbortTest, AJobThatFinishedWhileTheBoxWasOpenNeedsNoAbort) {
    MakeClip(source, 64, 48, 1);
    JobRunner runner;
    screen.Attach(runner);
    runner.Start(Setup({false, false, true}));
    ASSERT_TRUE(RunUntil([&] { return !screen.statuses.empty(); }, 10000));
    EXPECT_TRUE(runner.CloseQuery([&] {
        // The box is modal: notifications go on being handled until the job is done.
        return RunUntil([&] { return screen.finishedCount > 0; }, 60000);
    }));
    EXPECT_FALSE(runner.Aborted());
    EXPECT_TRUE(screen.ok);
    EXPECT_TRUE(fs::exists(clips / "clip_deluxe.mp4"));
}

// The query callback holds the main thread without handling events, so the runner's completion is
// queued but not delivered before the answer.
TEST_F(AbortTest, ACompletionPostedBeforeTheAbortIsIgnored) {
    MakeClip(source, 64, 48, 1);
    JobRunner runner;
    screen.Attach(runner);
    runner.Start(Setup({false, false, true}));
    ASSERT_TRUE(RunUntil([&] { return screen.statuses.contains("Muxing deluxe..."); }, 60000));
    // The loop waits until no tool of the job runs; the extra 300 ms gives the completion time to
    // be posted.
    EXPECT_TRUE(runner.CloseQuery([&] {
        // The box holds the main thread while muxing ends and its completion is posted.
        while (!ProcessesMentioning(exe.Path()).empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return true;
    }));
    EXPECT_TRUE(runner.Aborted());
    RunUntil([] { return false; }, 300);
    EXPECT_EQ(screen.finishedCount, 0);
    EXPECT_NE(screen.statuses.back(), "Done!");
    EXPECT_FALSE(fs::exists(clips / "clip_deluxe.mp4"));
    EXPECT_TRUE(WorkFilesLeft().empty());
}

// Each case accepts the close from inside a runner signal while the video stage is ending; no
// audio stage may start after the abort.
TEST_F(AbortTest, ACloseAcceptedWhileAStageChangesHandsStartsNothing) {
    MakeClip(source, 64, 48, 1);
    struct Case {
        const char* name;
        std::function<void(JobRunner&, bool&)> connect;
    } cases[] = {
        {"from the next stage's status",
         [](JobRunner& r, bool& asked) {
             QObject::connect(&r, &JobRunner::stageStarted,
                              [&r, &asked](const StageStartedEvent& e) {
                                  // Closes on the audio stage's stageStarted event. The stage
                                  // stays video because, per the check below, no audio worker is
                                  // made.
                                  if (e.stage == kStageAudio)
                                      asked = r.CloseQuery([] { return true; });
                              });
         }},
        {"from the finished stage's progress",
         [](JobRunner& r, bool& asked) {
             QObject::connect(&r, &JobRunner::progressed, [&r, &asked](int p) {
                 // A progress of 100 while the stage is still video means the video just ended.
                 // asked guards against closing a second time.
                 if (p == 100 && r.CurStage() == kStageVideo && !asked)
                     asked = r.CloseQuery([] { return true; });
             });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        screen = Screen();
        bool asked = false;
        JobRunner runner;
        // Connected before Attach, so this handler runs before Screen records the same signal.
        c.connect(runner, asked);
        screen.Attach(runner);
        runner.Start(Setup({false, false, true}));
        // Finishing also ends the wait, so the checks below fail at once if the close never came.
        ASSERT_TRUE(RunUntil([&] { return asked || screen.finishedCount; }, 60000));
        EXPECT_TRUE(asked);
        EXPECT_TRUE(runner.Aborted());
        RunUntil([] { return false; }, 300);
        EXPECT_EQ(runner.CurStage(), kStageVideo);  // no audio worker was made
        EXPECT_EQ(screen.finishedCount, 0);
        EXPECT_TRUE(ProcessesMentioning(exe.Path()).empty());
        EXPECT_EQ(WorkFilesLeft(), std::vector<std::string>());
        EXPECT_FALSE(fs::exists(clips / "clip_deluxe.mp4"));
    }
}

TEST_F(JobRunnerTest, AFailingModeIsReportedAndTheJobGoesOn) {
    MakeClip(source, 64, 48, 1);
    // x264 fails in the second pass only: preview is given up, deluxe is made.
    ReplaceTool("x264",
                "case \"$*\" in *'--pass 2'*) echo 'x264 [error]: broken pass' >&2; "
                "exit 1 ;; esac\nexec '" +
                    realTools + "x264' \"$@\"");
    JobRunner runner;
    Run(runner, Setup({true, false, true}));
    EXPECT_FALSE(screen.ok);
    EXPECT_EQ(
        screen.statuses,
        QStringList({"Video preview pass 1 of 2...", "Video preview pass 2 of 2...",
                     "Video deluxe...", "Audio deluxe...", "Muxing deluxe...", "Failed: preview"}));
    EXPECT_EQ(screen.appTitles.back(), "Failed: preview - VOR 3.6");
    // Each failure reads "MODE: " followed by the tool's error line.
    EXPECT_EQ(runner.FailureMessages(), QStringList({"preview: x264 [error]: broken pass"}));
    EXPECT_FALSE(fs::exists(clips / "clip_preview.mp4"));
    EXPECT_TRUE(FfProbe(clips / "clip_deluxe.mp4").hasAudio);
    EXPECT_TRUE(WorkFilesLeft().empty());
}

TEST_F(JobRunnerTest, BrokenToolsFailTheirModesWithoutHanging) {
    MakeClip(source, 64, 48, 1);
    struct Case {
        const char* name;
        const char* tool;
        // With body nullptr the tool is deleted; the messages are prefixes, since the rest of each
        // message varies.
        const char* body;  // nullptr: the tool is missing
        const char* message;
    } cases[] = {
        {"MP4Box exits with an error", "MP4Box", "echo 'MP4Box: broken' >&2; exit 1",
         "deluxe: MP4Box: broken"},
        {"MP4Box missing", "MP4Box", nullptr, "deluxe: cannot start "},
        {"neroAacEnc missing", "neroAacEnc", nullptr, "deluxe: batch: "},
        {"neroAacEnc exits with an error", "neroAacEnc",
         "cat >/dev/null; echo 'nero: bad' >&2; exit 2", "deluxe: nero: bad"},
        {"batch interpreter missing", "batch", nullptr, "deluxe: cannot start "},
        {"x264 missing", "x264", nullptr, "deluxe: cannot start "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tool = exe / ("tools/" + std::string(c.tool));
        // A body replaces the tool with a script; no body deletes it.
        if (c.body)
            ReplaceTool(c.tool, c.body);
        else
            fs::remove(tool);
        screen = Screen();
        JobRunner runner;
        Run(runner, Setup({false, false, true}), 60000);
        EXPECT_FALSE(screen.ok);
        EXPECT_EQ(screen.statuses.back(), "Failed: deluxe");
        ASSERT_EQ(runner.FailureMessages().size(), 1);
        std::printf("%s: %s\n", c.name, runner.FailureMessages()[0].toStdString().c_str());
        EXPECT_TRUE(runner.FailureMessages()[0].startsWith(c.message))
            << runner.FailureMessages()[0].toStdString();
        EXPECT_FALSE(fs::exists(clips / "clip_deluxe.mp4"));
        EXPECT_TRUE(WorkFilesLeft().empty());
        // fs::remove on an absent path just returns false, so this restores the link whether the
        // case deleted the tool or replaced it.
        fs::remove(tool);
        fs::create_symlink(realTools + c.tool, tool);
    }
}

TEST_F(JobRunnerTest, AClipWithoutSoundGivesAVideoOnlyMp4) {
    // No sound track, yet the mode succeeds and its MP4 holds video alone.
    MakeClip(source, 160, 120, 1, false);
    JobRunner runner;
    Run(runner, Setup({true, false, false}));
    EXPECT_TRUE(screen.ok) << runner.FailureMessages().join("\n").toStdString();
    EXPECT_EQ(screen.statuses.back(), "Done!");
    Probe p = FfProbe(clips / "clip_preview.mp4");
    ASSERT_TRUE(p.ok);
    EXPECT_FALSE(p.hasAudio);
    EXPECT_EQ(p.video["nb_frames"], "25");
    ExpectTagged(p, "_preview");
    EXPECT_TRUE(WorkFilesLeft().empty());
}

TEST_F(JobRunnerTest, ATruncatedClipIsReportedAsAFailure) {
    MakeClip(source, 160, 120, 2);
    // The file keeps two fifths of its bytes: a 100000-byte clip becomes 40000 bytes.
    fs::resize_file(source, fs::file_size(source) * 2 / 5);
    JobRunner runner;
    Run(runner, Setup({false, false, true}));
    EXPECT_FALSE(screen.ok);
    EXPECT_EQ(screen.statuses.back(), "Failed: deluxe");
    EXPECT_EQ(runner.FailureMessages().size(), 1);
    std::printf("%s\n", runner.FailureMessages().join("\n").toStdString().c_str());
    EXPECT_FALSE(fs::exists(clips / "clip_deluxe.mp4"));
    EXPECT_TRUE(WorkFilesLeft().empty());
}

// The event list Screen builds for whole jobs, one mode or two, with a failing mode in between.
TEST_F(JobRunnerTest, TheEventsOfAJobFromStartToEnd) {
    MakeClip(source, 64, 48, 1);
    struct Case {
        const char* name;
        ModeTicks ticks;
        bool brokenSecondPass;  // x264 fails every second pass
        std::vector<std::string> events;
    } cases[] = {
        {"one pass",
         {false, false, true},
         false,
         {"video deluxe 0/1", "progress 100", "audio deluxe", "progress 100", "mux deluxe",
          "progress 100", "made deluxe clip_deluxe.mp4", "job made 1 failed 0"}},
        {"two passes",
         {true, false, false},
         false,
         {"video preview 1/2", "progress 100", "video preview 2/2", "progress 100", "audio preview",
          "progress 100", "mux preview", "progress 100", "made preview clip_preview.mp4",
          "job made 1 failed 0"}},
        {"a failed mode, then a made one",
         {true, false, true},
         true,
         {"video preview 1/2", "progress 100", "video preview 2/2", "progress 100",
          "failed preview: x264 [error]: broken pass", "video deluxe 0/1", "progress 100",
          "audio deluxe", "progress 100", "mux deluxe", "progress 100",
          "made deluxe clip_deluxe.mp4", "job made 1 failed 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the last case breaks x264, and the script stays in place after it, so a case with
        // working tools cannot follow it.
        if (c.brokenSecondPass)
            ReplaceTool("x264",
                        "case \"$*\" in *'--pass 2'*) echo 'x264 [error]: broken pass' >&2; "
                        "exit 1 ;; esac\nexec '" +
                            realTools + "x264' \"$@\"");
        screen = Screen();
        JobRunner runner;
        Run(runner, Setup(c.ticks));
        EXPECT_EQ(screen.events, c.events);
        // Removed so that no earlier output sits under a later case's name; a taken name sends the
        // output to the next free name, as the foreign-file test shows.
        for (const char* out : {"clip_preview.mp4", "clip_deluxe.mp4"})
            fs::remove(clips / out);
    }
}

// Halts in the audio stage of deluxe: the events after "audio deluxe" may only be progress lines,
// never a made, failed or job event.
TEST_F(AbortTest, TheEventsOfAnAbortedJobEndWithTheStageItStoppedIn) {
    MakeClip(source, 64, 48, 1);
    ReplaceTool("neroAacEnc", "sleep 30\nexec '" + realTools + "neroAacEnc' \"$@\"");
    JobRunner runner;
    HaltWhen(runner, Setup({false, false, true}), [&] {
        return screen.statuses.contains("Audio deluxe...") &&
               !ProcessesMentioning(exe / "tools/neroAacEnc").empty();
    });
    ASSERT_GE(screen.events.size(), 3u);
    const std::vector<std::string> head(screen.events.begin(), screen.events.begin() + 3);
    EXPECT_EQ(head, (std::vector<std::string>{"video deluxe 0/1", "progress 100", "audio deluxe"}));
    // Audio ticks at most; no mode and no job ended.
    for (size_t i = 3; i < screen.events.size(); ++i)
        EXPECT_EQ(screen.events[i].rfind("progress ", 0), 0u) << screen.events[i];
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

using namespace tv::test;

// Another program writes a file under the output name after Start: whatever becomes of the
// mode, that file is never removed nor replaced.
TEST_F(AbortTest, AFileThatAppearsUnderTheOutputNameIsNeverTheJobs) {
    MakeClip(source, 64, 48, 1);
    // The deluxe output name, written by the test as if by another program.
    const std::string foreign = clips / "clip_deluxe.mp4";
    const std::string theirs = "written by another program";
    enum class End { Halt, Fail, Success };
    struct Case {
        const char* name;
        End end;
    } cases[] = {{"halt", End::Halt}, {"failed mode", End::Fail}, {"success", End::Success}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        screen = Screen();
        // Every file but the source is removed, since the previous case left the foreign file or a
        // renamed output.
        for (const auto& f : FilesIn(clips.Path()))
            if (f != "clip.avi")
                fs::remove(clips / f);
        // The failing case breaks MP4Box; the link is restored at the end of that case.
        if (c.end == End::Fail)
            ReplaceTool("MP4Box", "echo 'MP4Box: broken' >&2; exit 1");
        JobRunner runner;
        JobSetup setup = Setup({false, false, true});
        // Confirms the foreign file takes exactly the name the deluxe mode would write.
        ASSERT_EQ(setup.Modes[kDeluxe].OutFile, foreign);
        // Written when the video stage starts, so the name was still free when Start ran.
        QObject::connect(&runner, &JobRunner::stageStarted, [&](const StageStartedEvent& e) {
            if (e.stage == kStageVideo)
                WriteFile(foreign, theirs);
        });
        if (c.end == End::Halt) {
            // Halts while x264 runs; the foreign file must then be the only thing beside the
            // source.
            HaltWhen(runner, std::move(setup),
                     [&] { return !ProcessesMentioning(exe / "tools/x264").empty(); });
            EXPECT_EQ(FilesIn(clips.Path()),
                      (std::vector<std::string>{"clip.avi", "clip_deluxe.mp4"}));
        } else {
            Run(runner, std::move(setup));
        }
        EXPECT_EQ(ReadFile(foreign), theirs);
        EXPECT_TRUE(WorkFilesLeft().empty());
        if (c.end == End::Fail) {
            EXPECT_EQ(screen.statuses.back(), "Failed: deluxe");
            EXPECT_EQ(FilesIn(clips.Path()),
                      (std::vector<std::string>{"clip.avi", "clip_deluxe.mp4"}));
            fs::remove(exe / "tools/MP4Box");
            fs::create_symlink(realTools + "MP4Box", exe / "tools/MP4Box");
        }
        if (c.end == End::Success) {
            // The next free name at the moment of the rename, named by the status.
            EXPECT_EQ(screen.statuses.back(), "Done!; deluxe saved as clip1_deluxe.mp4");
            EXPECT_EQ(screen.appTitles.back(), "Done! - VOR 3.6");
            EXPECT_EQ(screen.events.back(), "job made 1 failed 0");
            EXPECT_EQ(screen.events[screen.events.size() - 2], "made deluxe clip1_deluxe.mp4");
            // Only the runner's own output is listed as created, never the foreign file.
            EXPECT_EQ(runner.Created(), std::vector<std::string>{clips / "clip1_deluxe.mp4"});
            EXPECT_EQ(
                FilesIn(clips.Path()),
                (std::vector<std::string>{"clip.avi", "clip1_deluxe.mp4", "clip_deluxe.mp4"}));
            Probe p = FfProbe(clips / "clip1_deluxe.mp4");
            EXPECT_TRUE(p.ok && p.hasAudio);
            ExpectTagged(p, "_deluxe");
        }
    }
}

// A sound track cut short fails its mode: the MP4 would say it holds the clip and hold only a
// part of its sound.
TEST_F(JobRunnerTest, ASoundCutShortFailsTheModeInsteadOfGivingAShortMp4) {
    // Each case cuts the sound short in a way that no tool reports as an error; the mode must
    // still fail with a message naming the shortfall.
    struct Case {
        const char* name;
        const char* tool;  // replaced by body
        std::string body;
        const char* message;  // in the mode's failure
    } cases[] = {
        {"sound stream stopped half-way without an error", "wavi",
         "'" + realTools + "wavi' \"$@\" | head -c 100000",
         "neroAacEnc: standard input ends early: 99956 of the 192000 bytes"},
        {"AAC encoder that writes half a second and says nothing", "neroAacEnc",
         "cat >/dev/null; for a; do out=$a; done\n"
         "ffmpeg -v error -f lavfi -i sine=d=0.5 -c:a aac -f ipod -y \"$out\"",
         "the sound of the MP4 ends early: 0.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        screen = Screen();
        // A new 2 s clip for each case.
        MakeClip(source, 160, 120, 2);
        ReplaceTool(c.tool, c.body);
        JobRunner runner;
        Run(runner, Setup({false, false, true}));
        EXPECT_FALSE(screen.ok);
        EXPECT_EQ(screen.statuses.back(), "Failed: deluxe");
        const std::string failures = runner.FailureMessages().join("\n").toStdString();
        EXPECT_NE(failures.find(c.message), std::string::npos) << failures;
        // No MP4 under any name beside the source.
        EXPECT_EQ(FilesIn(clips.Path()), std::vector<std::string>{"clip.avi"});
        EXPECT_TRUE(WorkFilesLeft().empty());
        // The real tool is linked back for the next case.
        fs::remove(exe / ("tools/" + std::string(c.tool)));
        fs::create_symlink(realTools + c.tool, exe / ("tools/" + std::string(c.tool)));
    }
}

// The video stream of a noisy 320×240, 3 s clip needs more than the 256 KiB the tmpfs gives the
// work folder.
TEST_F(JobRunnerTest, AFullWorkFolderIsNamedAsSuch) {
    // The work folder on a file system of 256 KiB: the video stream fills it.
    MakeClip(source, 320, 240, 3, true, true);
    const std::string work = exe / "tools/temp";
    // Mounting needs root; without it the test fails with the system's error text.
    ASSERT_EQ(::mount("tmpfs", work.c_str(), "tmpfs", 0, "size=256k,mode=0755"), 0)
        << "a test file system needs root: " << std::strerror(errno);
    // The destructor detaches the mount when the test leaves this scope, also when an ASSERT
    // returns early.
    struct Unmount {
        std::string dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{work};
    JobRunner runner;
    Run(runner, Setup({false, false, true}));
    EXPECT_FALSE(screen.ok);
    ASSERT_EQ(runner.FailureMessages().size(), 1);
    // The message names the work folder as full, with the system's "No space left on device" in
    // front.
    EXPECT_EQ(runner.FailureMessages()[0].toStdString(),
              "deluxe: No space left on device: " + paths.workDir + " is full");
    EXPECT_TRUE(WorkFilesLeft().empty());
    EXPECT_EQ(FilesIn(clips.Path()), std::vector<std::string>{"clip.avi"});
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

using namespace tv::test;

// A shell loop that waits until `condition` holds, at most 60 s.
std::string WaitInShell(const std::string& condition) {
    // 1200 rounds of 0.05 s give the 60 s limit. The string ends in a newline so further commands
    // can follow it in a script.
    return "i=0; until " + condition + " || [ $i -ge 1200 ]; do sleep 0.05; i=$((i+1)); done\n";
}

// The sound of a mode's last (or only) video pass is encoded while that pass runs: x264 of
// that pass starts only once the audio stream is there, and the job looks exactly as before.
TEST_F(JobRunnerTest, TheSoundIsEncodedWhileTheLastVideoPassRuns) {
    // The x264 script below writes marks: "batch in pass 1" when an audio batch already exists
    // during a first pass, "sound ready" when the audio stream is non-empty as a later or single
    // pass starts.
    MakeClip(source, 64, 48, 1);
    const std::string marks = exe / "marks";
    // A first pass notes whether an audio batch exists; the last pass waits for the sound.
    ReplaceTool("x264", "case \"$*\" in *'--pass 1'*) [ -e '" + paths.audioBatch +
                            "' ] && echo 'batch in pass 1' >> '" + marks + "'; exec '" + realTools +
                            "x264' \"$@\" ;; esac\n" +
                            WaitInShell("[ -s '" + paths.audioStream + "' ]") + "[ -s '" +
                            paths.audioStream + "' ] && echo 'sound ready' >> '" + marks +
                            "'\nexec '" + realTools + "x264' \"$@\"");
    struct Case {
        const char* name;
        ModeTicks ticks;
        const char* out;
        std::vector<std::string> events;
        QStringList statuses;
    } cases[] = {
        {"one pass",
         {false, false, true},
         "clip_deluxe.mp4",
         {"video deluxe 0/1", "progress 100", "audio deluxe", "progress 100", "mux deluxe",
          "progress 100", "made deluxe clip_deluxe.mp4", "job made 1 failed 0"},
         {"Video deluxe...", "Audio deluxe...", "Muxing deluxe...", "Done!"}},
        {"two passes",
         {true, false, false},
         "clip_preview.mp4",
         {"video preview 1/2", "progress 100", "video preview 2/2", "progress 100", "audio preview",
          "progress 100", "mux preview", "progress 100", "made preview clip_preview.mp4",
          "job made 1 failed 0"},
         {"Video preview pass 1 of 2...", "Video preview pass 2 of 2...", "Audio preview...",
          "Muxing preview...", "Done!"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed each case, so the marks read below come from this case alone.
        fs::remove(marks);
        screen = Screen();
        JobRunner runner;
        Run(runner, Setup(c.ticks));
        // Exactly one "sound ready": the sound existed before the last pass started, and no batch
        // existed during a first pass.
        EXPECT_EQ(ReadFile(marks), "sound ready\n");
        // The events and statuses equal those of a job whose sound is encoded only in the audio
        // stage.
        EXPECT_EQ(screen.events, c.events);
        EXPECT_EQ(screen.statuses, c.statuses);
        EXPECT_TRUE(screen.ok);
        Probe p = FfProbe(clips / c.out);
        ASSERT_TRUE(p.hasAudio);
        EXPECT_EQ(p.audio["codec_name"], "aac");
        EXPECT_NEAR(p.AudioDuration(), 1.0, 0.1);
        EXPECT_TRUE(WorkFilesLeft().empty());
        ExpectNoProcessOfOurs();
        fs::remove(clips / c.out);
    }
}

// Halt while the last video pass runs and the sound is being encoded beside it: both process
// groups end, the sound's files go (its batch and neroAacEnc's unfinished file), and the work
// folder is left as a Halt in the video stage leaves it.
TEST_F(AbortTest, HaltDuringTheLastVideoPassEndsTheSoundToo) {
    MakeClip(source, 64, 48, 1);
    // The empty file the neroAacEnc script creates in the work folder as its unfinished output.
    const std::string part = paths.workDir + ".Snd.part-Ab12Cd.m4a";
    // Both x264 and neroAacEnc wait 30 s, so the halt comes while the two run side by side.
    ReplaceTool("x264", "sleep 30\nexec '" + realTools + "x264' \"$@\"");
    ReplaceTool("neroAacEnc",
                ": > '" + part + "'\nsleep 30\nexec '" + realTools + "neroAacEnc' \"$@\"");
    struct Case {
        const char* name;
        bool debug;
        std::vector<std::string> left;
    } cases[] = {{"normal", false, {}}, {"debug mode", true, {"DebugInfo.log", "Vid.avs"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        screen = Screen();
        JobSetup setup = Setup({false, false, true}, false, false, c.debug);
        // Rendered before setup is moved into HaltWhen, for the debug log check below.
        const std::string video = VideoCommand(paths, setup.Modes[kDeluxe], 25, 0).Render();
        JobRunner runner;
        HaltWhen(runner, std::move(setup), [&] {
            return fs::exists(part) && !ProcessesMentioning(exe / "tools/neroAacEnc").empty() &&
                   !ProcessesMentioning(exe / "tools/x264").empty();
        });
        // Only the video status was shown: the sound started early, but the audio stage never
        // began.
        EXPECT_EQ(screen.statuses, QStringList({"Video deluxe..."}));
        EXPECT_EQ(screen.events.front(), "video deluxe 0/1");
        for (const auto& e : screen.events)
            EXPECT_EQ(e.find("audio"), std::string::npos) << e;
        std::vector<std::string> left = WorkFilesLeft();
        // Sorted because directory order is not fixed.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left);
        if (c.debug) {
            // The audio stage was never reached: its batch is not in the log.
            EXPECT_EQ(ReadFile(paths.debugLog), video + "\r\n");
        }
        EXPECT_EQ(FilesIn(clips.Path()), std::vector<std::string>{"clip.avi"});
        // The kept files are removed so the next case starts with an empty work folder.
        for (const auto& f : left)
            fs::remove(paths.workDir + f);
    }
}

// The sound fails while the video still runs: nothing shows until the audio stage, which
// reports the failure as it always has.
TEST_F(JobRunnerTest, ASoundFailureDuringTheVideoIsReportedAtTheAudioStage) {
    MakeClip(source, 64, 48, 1);
    const std::string failed = exe / "nero-failed";
    // The script reads its input, reports an error, leaves the marker and exits with status 2.
    ReplaceTool("neroAacEnc", "cat >/dev/null; echo 'nero: bad' >&2; : > '" + failed + "'; exit 2");
    // x264 starts once the sound has failed and the audio run (batch and sound check) is over.
    const std::string busy = "grep -qsa -e '" + exe / "tools/batch" + "' -e '" +
                             exe / "tools/wavi" + "' /proc/[0-9]*/cmdline";
    // x264 starts only after the sound has failed and no batch or wavi process is left, so the
    // failure is already known while the video runs.
    ReplaceTool("x264", WaitInShell("[ -e '" + failed + "' ]") + WaitInShell("! " + busy) +
                            "exec '" + realTools + "x264' \"$@\"");
    JobRunner runner;
    Run(runner, Setup({false, false, true}));
    EXPECT_TRUE(fs::exists(failed));
    EXPECT_FALSE(screen.ok);
    // The failure appears only after "audio deluxe", as when the sound is encoded in the audio
    // stage.
    EXPECT_EQ(screen.events, (std::vector<std::string>{
                                 "video deluxe 0/1", "progress 100", "audio deluxe", "progress 100",
                                 "failed deluxe: nero: bad", "job made 0 failed 1"}));
    EXPECT_EQ(screen.statuses,
              QStringList({"Video deluxe...", "Audio deluxe...", "Failed: deluxe"}));
    EXPECT_EQ(runner.FailureMessages(), QStringList({"deluxe: nero: bad"}));
    EXPECT_TRUE(WorkFilesLeft().empty());
    EXPECT_EQ(FilesIn(clips.Path()), std::vector<std::string>{"clip.avi"});
    ExpectNoProcessOfOurs();
}

// A ready SOURCE.m4a that appears while the last video pass runs replaces the audio stage as
// it always has: the sound begun meanwhile is ended and its files go.
TEST_F(JobRunnerTest, AReadyM4aThatAppearsDuringTheLastPassEndsTheSoundBegunMeanwhile) {
    MakeClip(source, 64, 48, 1);
    const std::string ready = exe / "ready.m4a";
    ASSERT_EQ(RunProcess({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                          "sine=frequency=1000:sample_rate=48000", "-t", "2", "-c:a", "aac", ready},
                         {}),
              0);
    // x264 puts the ready file beside the source once the sound has begun.
    ReplaceTool("x264", WaitInShell("[ -e '" + paths.audioBatch + "' ]") + "cp '" + ready + "' '" +
                            clips / "clip.m4a" + "'\nexec '" + realTools + "x264' \"$@\"");
    JobRunner runner;
    Run(runner, Setup({false, false, true}));
    EXPECT_TRUE(screen.ok);
    // No audio status: the ready file replaced the audio stage.
    EXPECT_EQ(screen.statuses, QStringList({"Video deluxe...", "Muxing deluxe...", "Done!"}));
    Probe p = FfProbe(clips / "clip_deluxe.mp4");
    ASSERT_TRUE(p.hasAudio);
    // 2 s is the ready track's length against the clip's 1 s, so the ready sound was muxed.
    EXPECT_NEAR(p.AudioDuration(), 2.0, 0.1);
    // The ready file is used as it is and not changed.
    EXPECT_EQ(ReadFile(clips / "clip.m4a"), ReadFile(ready));
    EXPECT_TRUE(WorkFilesLeft().empty());
    ExpectNoProcessOfOurs();
}

// The last video pass fails while the sound is being encoded: the sound's run ends with the
// mode, before the next mode begins, and takes its files along; the next mode is made whole.
TEST_F(JobRunnerTest, AVideoFailureEndsTheSoundOfItsMode) {
    MakeClip(source, 64, 48, 1);
    const std::string started = exe / "nero-started";
    // The first neroAacEnc (the preview's) hangs after beginning its file; later ones work.
    ReplaceTool("neroAacEnc", "if [ ! -e '" + started + "' ]; then : > '" + started + "'; : > '" +
                                  paths.workDir +
                                  ".Snd.part-Ab12Cd.m4a'; sleep 30; exit 1; fi\nexec '" +
                                  realTools + "neroAacEnc' \"$@\"");
    // Preview's second pass waits until the preview's sound has begun, then fails.
    ReplaceTool("x264", "case \"$*\" in *'--pass 2'*) " + WaitInShell("[ -e '" + started + "' ]") +
                            "echo 'x264 [error]: broken pass' >&2; exit 1 ;; esac\nexec '" +
                            realTools + "x264' \"$@\"");
    JobRunner runner;
    std::vector<std::string> leftAtFailure;
    // Starts at 1, so the check below fails if no failed mode is ever reported.
    size_t soundProcessesAtFailure = 1;
    // Connected before Run attaches Screen; at the failed mode's event the work folder and the
    // sound's processes must already be gone.
    QObject::connect(&runner, &JobRunner::modeFinished, [&](const ModeFinishedEvent& e) {
        if (e.made)
            return;
        leftAtFailure = WorkFilesLeft();
        soundProcessesAtFailure = ProcessesMentioning(exe / "tools/neroAacEnc").size() +
                                  ProcessesMentioning(paths.audioBatch).size();
    });
    Run(runner, Setup({true, false, true}));
    EXPECT_TRUE(fs::exists(started));
    EXPECT_EQ(soundProcessesAtFailure, 0u);
    EXPECT_EQ(leftAtFailure, std::vector<std::string>());
    EXPECT_EQ(screen.events,
              (std::vector<std::string>{"video preview 1/2", "progress 100", "video preview 2/2",
                                        "progress 100", "failed preview: x264 [error]: broken pass",
                                        "video deluxe 0/1", "progress 100", "audio deluxe",
                                        "progress 100", "mux deluxe", "progress 100",
                                        "made deluxe clip_deluxe.mp4", "job made 1 failed 1"}));
    // Deluxe's sound comes from its own encoder run and lasts as long as the 1 s clip.
    Probe p = FfProbe(clips / "clip_deluxe.mp4");
    ASSERT_TRUE(p.hasAudio);
    EXPECT_NEAR(p.AudioDuration(), 1.0, 0.1);
    EXPECT_TRUE(WorkFilesLeft().empty());
    EXPECT_EQ(FilesIn(clips.Path()), (std::vector<std::string>{"clip.avi", "clip_deluxe.mp4"}));
    ExpectNoProcessOfOurs();
}

}  // namespace
}  // namespace tv
