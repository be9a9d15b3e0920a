/*
 * Tests the sequencing of an encoding job: which mode runs next, what follows each video and audio
 * stage, which audio file is muxed, how progress and status texts are built, and how work files
 * are cleaned up. The plain tests each build a WorkModes record with the Modes helper, set pass
 * counts and the constant-quality flag, and compare the decision functions with table cases.
 * DelTempTest creates a temporary work folder holding every file DelTempFiles names plus two
 * outputs. Its tests then check that DelTemp, RemoveTemporariesOf and FailMode remove the job's
 * own files and leave outputs alone.
 */
#include "job/Sequencer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "job/Commands.h"
#include "job/StatusTexts.h"
#include "job/UiTexts.h"
#include "job/WorkFiles.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

using test::ReadFile;
using test::TempDir;
using test::Touch;

// Builds default mode records whose ModeName comes from the chosen language, so the status-text
// tests can see the localized mode names.
WorkModes Modes(bool russian = false) {
    WorkModes wm;
    SetDefaults(wm);
    UiTexts t = MakeUiTexts(russian);
    for (int m = kPreview; m <= kDeluxe; ++m)
        wm[m].ModeName = t.ModeNames[m];
    return wm;
}

// The expected value is 0 when no mode has passes left, and otherwise 1, 2 or 3 for the first of
// preview, standard, deluxe with passes left. For example {0, 2, 1} skips preview and gives 2.
TEST(SequencerTest, SelectModeTakesTheFirstModeWithPassesLeft) {
    struct Case {
        int prev, std, dx, expected;
    } cases[] = {
        {0, 0, 0, 0}, {2, 0, 0, 1}, {1, 2, 1, 1}, {0, 2, 1, 2}, {0, 1, 0, 2}, {0, 0, 1, 3},
    };
    for (const auto& c : cases) {
        WorkModes wm = Modes();
        wm[kPreview].Passes = c.prev;
        wm[kStandard].Passes = c.std;
        wm[kDeluxe].Passes = c.dx;
        EXPECT_EQ(SelectMode(wm), c.expected) << c.prev << c.std << c.dx;
    }
}

// Passes left wins over everything but a failed video run. A ready clip.m4a next to the source is
// only muxed for deluxe, or for standard with constant quality on. Every other finished mode goes
// on to its own audio stage.
TEST(SequencerTest, WhatFollowsTheVideoStage) {
    TempDir dir;
    const std::string source = dir / "clip.avi";
    Touch(source);
    struct Case {
        const char* name;
        int mode;
        int passesLeft;
        bool crf;
        bool readyAac;
        bool videoOk;
        AfterVideo expected;
    } cases[] = {
        {"preview after pass 1", kPreview, 1, false, false, true, AfterVideo::NextPass},
        {"preview after pass 2", kPreview, 0, false, false, true, AfterVideo::Audio},
        {"preview ignores a ready clip.m4a", kPreview, 0, false, true, true, AfterVideo::Audio},
        {"standard ignores a ready clip.m4a", kStandard, 0, false, true, true, AfterVideo::Audio},
        {"SD deluxe with a ready clip.m4a", kStandard, 0, true, true, true,
         AfterVideo::MuxReadyAac},
        {"SD deluxe without one", kStandard, 0, true, false, true, AfterVideo::Audio},
        {"deluxe with a ready clip.m4a", kDeluxe, 0, false, true, true, AfterVideo::MuxReadyAac},
        {"deluxe without one", kDeluxe, 0, false, false, true, AfterVideo::Audio},
        {"a failed first pass gives the mode up", kPreview, 1, false, false, false,
         AfterVideo::FailMode},
        {"a failed run gives the mode up", kDeluxe, 0, false, true, false, AfterVideo::FailMode},
    };
    for (const auto& c : cases) {
        WorkModes wm = Modes();
        wm[c.mode].Passes = c.passesLeft;
        wm[c.mode].CrfOn = c.crf;
        // One file is shared by all cases, so each case creates or deletes it to set its own
        // state.
        if (c.readyAac)
            Touch(dir / "clip.m4a");
        else
            fs::remove(dir / "clip.m4a");
        EXPECT_EQ(NextAfterVideo(wm, c.mode, source, c.videoOk), c.expected) << c.name;
    }
}

// A finished audio stage gives Mux. A failed one with usable video gives MuxVideoOnly, and
// otherwise the mode is given up.
TEST(SequencerTest, WhatFollowsTheAudioStageAndWhichAudioIsMuxed) {
    EXPECT_EQ(NextAfterAudio(true, false), AfterAudio::Mux);
    EXPECT_EQ(NextAfterAudio(false, true), AfterAudio::MuxVideoOnly);
    EXPECT_EQ(NextAfterAudio(false, false), AfterAudio::FailMode);

    TempDir dir;
    ToolPaths paths = ToolPaths::WithWorkDir(dir.Path(), "Tessavel", dir / "temp");
    const std::string source = dir / "clip.avi";
    Touch(dir / "clip.m4a");
    WorkModes wm = Modes();
    // MuxAudioFile follows the same rule as NextAfterVideo: deluxe, or standard with CrfOn, takes
    // the source's clip.m4a, and the other cases take the encoded audio stream.
    EXPECT_EQ(MuxAudioFile(paths, wm, kDeluxe, source), dir / "clip.m4a");
    EXPECT_EQ(MuxAudioFile(paths, wm, kStandard, source), paths.audioStream);
    wm[kStandard].CrfOn = 1;
    EXPECT_EQ(MuxAudioFile(paths, wm, kStandard, source), dir / "clip.m4a");
    EXPECT_EQ(MuxAudioFile(paths, wm, kPreview, source), paths.audioStream);
}

// Passes are set as they stand before a run starts. Two left shows pass 1 of 2 and one left shows
// pass 2 of 2. Deluxe, or standard with constant quality, runs a single pass, so it shows no pass
// number and NextPassNumber gives 0.
TEST(SequencerTest, StatusTextsOfTheStages) {
    struct Case {
        bool russian;
        int mode;
        int passes;  // before the launcher lowers them
        bool crf;
        const char* video;
        const char* audio;
        const char* mux;
        int pass;
    } cases[] = {
        {false, kPreview, 2, false, "Video preview pass 1 of 2...", "Audio preview...",
         "Muxing preview...", 1},
        {false, kPreview, 1, false, "Video preview pass 2 of 2...", "Audio preview...",
         "Muxing preview...", 2},
        {true, kStandard, 1, false, "Видео стандартная проход 2 из 2...", "Аудио стандартная...",
         "Муксинг стандартная...", 2},
        {false, kStandard, 1, true, "Video standard...", "Audio standard...", "Muxing standard...",
         0},
        {false, kDeluxe, 1, false, "Video deluxe...", "Audio deluxe...", "Muxing deluxe...", 0},
        {true, kDeluxe, 1, false, "Видео делюкс...", "Аудио делюкс...", "Муксинг делюкс...", 0},
        {true, kPreview, 2, false, "Видео превью проход 1 из 2...", "Аудио превью...",
         "Муксинг превью...", 1},
    };
    for (const auto& c : cases) {
        WorkModes wm = Modes(c.russian);
        wm[c.mode].Passes = c.passes;
        wm[c.mode].CrfOn = c.crf;
        UiTexts t = MakeUiTexts(c.russian);
        EXPECT_EQ(VideoStatusText(t, wm, c.mode), c.video);
        EXPECT_EQ(AudioStatusText(t, wm, c.mode), c.audio);
        EXPECT_EQ(MuxStatusText(t, wm, c.mode), c.mux);
        EXPECT_EQ(NextPassNumber(wm, c.mode), c.pass) << c.video;
    }
}

// StepProgress counts 0 to 100 and then wraps to 0, a cycle of 101 steps. That is why 101 more
// steps from 40 land on 40 again.
TEST(SequencerTest, ProgressStartsOverAfterOneHundredAndTitlesFollowIt) {
    EXPECT_EQ(StepProgress(0), 1);
    EXPECT_EQ(StepProgress(99), 100);
    EXPECT_EQ(StepProgress(100), 0);
    int pos = 0;
    for (int i = 0; i < 40; ++i)
        pos = StepProgress(pos);
    EXPECT_EQ(pos, 40);
    for (int i = 0; i < 101; ++i)
        pos = StepProgress(pos);
    EXPECT_EQ(pos, 40);
    EXPECT_EQ(ClampProgress(-3), 0);
    EXPECT_EQ(ClampProgress(45), 45);
    EXPECT_EQ(ClampProgress(250), 100);
    // Both the app title and the caption put the percent first. The app title adds a fixed name to
    // the version string.
    EXPECT_EQ(ProgressAppTitle(45, "3.6"), "45% - VOR 3.6");
    EXPECT_EQ(ProgressCaption(7, "Tessavel GUI 3.6 debug"), "7% - Tessavel GUI 3.6 debug");
    EXPECT_EQ(FinalAppTitle("Done!", "3.6"), "Done! - VOR 3.6");
}

TEST(SequencerTest, FinalStatusNamesTheFailedModesInBothLanguages) {
    UiTexts en = MakeUiTexts(false);
    UiTexts ru = MakeUiTexts(true);
    // An empty list of failed modes gives the plain done text, and otherwise the failed names are
    // joined with commas after the failure word.
    EXPECT_EQ(FinalStatusText(en, {}), "Done!");
    EXPECT_EQ(FinalStatusText(ru, {}), "Готово!");
    EXPECT_EQ(FinalStatusText(en, {"preview", "deluxe"}), "Failed: preview, deluxe");
    EXPECT_EQ(FinalStatusText(ru, {"стандартная"}), "Ошибка: стандартная");
}

TEST(SequencerTest, UiTextsColumns) {
    UiTexts en = MakeUiTexts(false);
    UiTexts ru = MakeUiTexts(true);
    EXPECT_EQ(en.TxtStart, "Start");
    EXPECT_EQ(ru.TxtStart, "Старт");
    EXPECT_EQ(en.TxtHaltQuit, "Encoding in progress. Halt and quit?");
    EXPECT_EQ(ru.TxtHaltQuit, "Кодирование в процессе. Прервать и выйти?");
    // The Off fields are per-language numbers that differ between English and Russian; the test
    // only pins their values.
    EXPECT_EQ(en.OffSelectFile, 75);
    EXPECT_EQ(ru.OffSelectFile, 50);
    EXPECT_EQ(en.OffHaltQuit, 45);
    EXPECT_EQ(ru.OffHaltQuit, 12);
    EXPECT_EQ(en.OffHelpError, 80);
    EXPECT_EQ(ru.OffHelpError, 33);
    EXPECT_EQ(ru.ModeNames[kStandard], "стандартная");
    EXPECT_EQ(en.ModeNames[kDeluxe], "deluxe");
    EXPECT_EQ(en.TxtExit, "Exit");
    EXPECT_EQ(ru.TxtExit, "Выход");
}

// The fixture creates every work file and two outputs next to them, clip_preview.mp4 and clip.m4a,
// so each test can check that removal takes only the work files.
class DelTempTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir / "tools/temp");
        paths = ToolPaths::WithWorkDir(dir.Path(), "Tessavel", dir / "tools/temp");
        // DelTempFiles is used both to create the files and to count what is left, so the fixture
        // follows the list exactly.
        for (const auto& f : DelTempFiles(paths))
            Touch(f);
        Touch(dir / "clip_preview.mp4");
        Touch(dir / "clip.m4a");
        wm = Modes();
    }
    // Counts list entries and not distinct files: Vid.avs is listed twice, so all files present
    // gives 9.
    int WorkFilesLeft() const {
        int n = 0;
        for (const auto& f : DelTempFiles(paths))
            n += fs::exists(f);
        return n;
    }
    TempDir dir;
    ToolPaths paths;
    WorkModes wm;
    // A two-line command log; DelTemp only writes it out and empties it in debug mode for the last
    // mode.
    std::vector<std::string> log{"\"x264\" --pass 1", "\"/a/Snd.cmd\""};
};

// Vid.avs appears both second and last, so the list has nine entries for eight files.
TEST_F(DelTempTest, FilesInOrder) {
    const std::string w = paths.workDir;
    std::vector<std::string> expected{
        w + "Snd.m4a",          w + "Vid.avs",        w + "Snd.cmd",
        w + "stats.log",        w + "stats.log.temp", w + "DebugInfo.log",
        w + "stats.log.mbtree", w + "video.264",      w + "Vid.avs"};
    EXPECT_EQ(DelTempFiles(paths), expected);
}

// A deluxe pass is still left, so this is not the last mode: files go and the log stays untouched.
TEST_F(DelTempTest, RemovesTheWorkFilesButNeverAnOutput) {
    wm[kDeluxe].Passes = 1;
    DelTemp(paths, false, wm, log);
    EXPECT_EQ(WorkFilesLeft(), 0);
    EXPECT_TRUE(fs::exists(dir / "clip_preview.mp4"));
    EXPECT_TRUE(fs::exists(dir / "clip.m4a"));
    EXPECT_EQ(log.size(), 2u);
}

// Interrupted tools leave dot-prefixed part files and a stats temp in the work folder.
// LeftoverWorkFiles finds exactly these three, and DelTemp empties the folder.
TEST_F(DelTempTest, RemovesWhatInterruptedToolsLeaveToo) {
    for (const char* f :
         {"stats.log.mbtree.temp", ".video.part-Ab12Cd.264", ".Snd.part-Ab12Cd.m4a"})
        Touch(paths.workDir + f);
    Touch(dir / "clip_preview.mp4.part-x");  // not a temporary of ours: no leading dot
    EXPECT_EQ(LeftoverWorkFiles(paths).size(), 3u);
    wm[kDeluxe].Passes = 1;
    DelTemp(paths, false, wm, log);
    EXPECT_TRUE(fs::is_empty(paths.workDir));
    EXPECT_TRUE(fs::exists(dir / "clip_preview.mp4.part-x"));
}

// Runs twice, once when a mode ends outside debug mode and once for the last mode in debug mode.
// The frame cache and its part file are removed both times, while the listed work files stay only
// in the debug case.
TEST_F(DelTempTest, TheFrameCacheGoesEvenWhereTheWorkFilesStay) {
    struct Case {
        const char* what;
        bool debugMode;
        int passesLeft;
    };
    for (const Case c :
         {Case{"a mode ends", false, 1}, Case{"the last mode in debug mode", true, 0}}) {
        SCOPED_TRACE(c.what);
        for (const auto& f : DelTempFiles(paths))
            Touch(f);
        Touch(paths.workDir + "stats.log.frames");
        Touch(paths.workDir + ".stats.log.part-Ab12Cd.frames");  // of a killed first pass
        wm[kDeluxe].Passes = c.passesLeft;
        DelTemp(paths, c.debugMode, wm, log);
        EXPECT_FALSE(fs::exists(paths.workDir + "stats.log.frames"));
        EXPECT_FALSE(fs::exists(paths.workDir + ".stats.log.part-Ab12Cd.frames"));
        EXPECT_EQ(WorkFilesLeft(), c.debugMode ? 9 : 0);
    }
}

// Only files derived from this temporary's exact name, a dot plus its name plus a part tag, are
// removed. The temporary itself, another run's temporary with a different tag, and the outputs all
// stay.
TEST_F(DelTempTest, RemoveTemporariesOfTakesOnlyTheToolsTemporariesOfThatFile) {
    // The job's temporary MP4 and what a killed MP4Box left of its writing to it.
    const std::string temp = dir / ".clip_preview.part-Zx81Qa.mp4";
    Touch(temp);
    Touch(dir / "..clip_preview.part-Zx81Qa.part-Ab12Cd.mp4");
    Touch(dir / ".clip_preview.part-Qq00Qq.mp4");  // another run's
    Touch(dir / "clip_preview.mp4");
    RemoveTemporariesOf(temp);
    EXPECT_TRUE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(dir / "..clip_preview.part-Zx81Qa.part-Ab12Cd.mp4"));
    EXPECT_TRUE(fs::exists(dir / ".clip_preview.part-Qq00Qq.mp4"));
    EXPECT_TRUE(fs::exists(dir / "clip_preview.mp4"));
    EXPECT_TRUE(fs::exists(dir / "clip.m4a"));
}

// Debug mode with a pass still left behaves like normal mode: the log is kept for the final mode.
TEST_F(DelTempTest, DebugModeRemovesWhilePassesRemain) {
    wm[kDeluxe].Passes = 1;
    DelTemp(paths, true, wm, log);
    EXPECT_EQ(WorkFilesLeft(), 0);
    EXPECT_EQ(log.size(), 2u);
}

// All passes are zero here, so this is the last mode. Debug mode keeps all nine entries, writes
// each log line ending in CR LF to the debug log, and clears the log.
TEST_F(DelTempTest, DebugModeKeepsTheLastModesFilesAndWritesTheLog) {
    DelTemp(paths, true, wm, log);
    EXPECT_EQ(WorkFilesLeft(), 9);  // DebugInfo.log now holds the log
    EXPECT_EQ(ReadFile(paths.debugLog), "\"x264\" --pass 1\r\n\"/a/Snd.cmd\"\r\n");
    EXPECT_TRUE(log.empty());
}

// FailMode only zeroes the mode's remaining passes; it never deletes the file at OutFile.
TEST_F(DelTempTest, FailModeGivesUpTheModeAndLeavesTheOutputNameAlone) {
    // The job writes its MP4 under a temporary name: a file under the output name is not its.
    wm[kPreview].Passes = 1;
    wm[kPreview].OutFile = dir / "clip_preview.mp4";
    Touch(wm[kPreview].OutFile);
    FailMode(wm, kPreview);
    EXPECT_EQ(wm[kPreview].Passes, 0);
    EXPECT_TRUE(fs::exists(dir / "clip_preview.mp4"));
}

// A regular file named plain stands where a folder should be, so creating plain/Vid.avs must fail.
TEST_F(DelTempTest, WriteLinesCrLfReportsAFileThatCannotBeCreated) {
    Touch(dir / "plain");
    try {
        WriteLinesCrLf(dir / "plain/Vid.avs", {"v"});
        FAIL() << "no error";
    } catch (const JobError& e) {
        // Only the start of the message is fixed: the quoted path followed by a period and a
        // space, with any system detail after it.
        EXPECT_EQ(std::string(e.what()).rfind(
                      "Cannot create file \"" + (dir / "plain/Vid.avs") + "\". ", 0),
                  0u)
            << e.what();
    }
}

}  // namespace
}  // namespace tv
