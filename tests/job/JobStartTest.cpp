// The window-free job start: outcomes with the real probe (tools/x264 and MediaInfo).

#include "job/JobStart.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace tv::test {
namespace {

// A one-second 160x120 AVI with picture and sound.
void MakeSmallClip(const std::string& path) {
    MakeClip(path, {.width = 160,
                    .height = 120,
                    .channels = 0,
                    .seconds = 1,
                    .picture = "testsrc",
                    .quality = 4,
                    .gop = 0});
}

class JobStart : public ::testing::Test {
  protected:
    void SetUp() override {
        SetDefaults(wm_);
        request_.Paths = ToolPaths::WithWorkDir(BinDir(), "Tessavel", dir_ / "work");
        ASSERT_TRUE(request_.Paths.EnsureWorkDir());
        request_.Texts = MakeUiTexts(false);
        request_.Author = "A";
        request_.Title = "T";
    }
    TempDir dir_{"tv_jobstart_"};
    WorkModes wm_;
    JobStartRequest request_;
};

TEST_F(JobStart, ReadyJobCarriesTheProbeTheRecordsAndTheModeNames) {
    MakeSmallClip(dir_ / "clip.avi");
    request_.Source = dir_ / "clip.avi";
    request_.Ticks.Prev = true;
    request_.Ticks.DX = true;
    request_.DebugMode = true;
    const JobStartResult r = PrepareJobStart(request_, wm_);
    ASSERT_EQ(r.Outcome, JobStartOutcome::Ready) << r.Error;
    EXPECT_EQ(r.Probe.FrameRateText, "25.000");
    EXPECT_EQ(r.Setup.FrameRate, 25);
    EXPECT_EQ(r.Setup.Source, request_.Source);
    EXPECT_EQ(r.Setup.Author, "A");
    EXPECT_TRUE(r.Setup.DebugMode);
    EXPECT_EQ(r.Setup.Paths.workDir, request_.Paths.workDir);
    const WorkModes& m = r.Setup.Modes;
    EXPECT_EQ(m[kPreview].Passes, 2);
    EXPECT_EQ(m[kStandard].Passes, 0);
    EXPECT_EQ(m[kDeluxe].Passes, 1);
    EXPECT_EQ(m[kPreview].ModeName, "preview");
    EXPECT_EQ(m[kDeluxe].ModeName, "deluxe");
    EXPECT_EQ(m[kDeluxe].OutFile, dir_ / "clip_deluxe.mp4");
    EXPECT_EQ(m[kPreview].Script.at(1), "v = v.AssumeFPS(25.000)");
    // The caller's records are the same as the job's.
    EXPECT_EQ(wm_[kPreview].X264Opts, m[kPreview].X264Opts);
    // The probe cleaned up after itself.
    EXPECT_FALSE(Exists(request_.Paths.probeResult));
    EXPECT_FALSE(Exists(request_.Paths.probeBatch));
}

TEST_F(JobStart, OutcomesThatStartNoJob) {
    MakeSmallClip(dir_ / "clip.avi");
    WriteFile(dir_ / "broken.avi", std::string(2048, 'x'));
    struct Case {
        const char* name;
        std::string source;
        ModeTicks ticks;
        JobStartOutcome outcome;
        const char* error;  // part of the message, for Error (the probe's depends on the tools)
        bool probeFailed;
    };
    const Case cases[] = {
        {"no source", "", {true, false, false}, JobStartOutcome::NoSource, "", false},
        {"no mode ticked", dir_ / "clip.avi", {}, JobStartOutcome::NothingToDo, "", false},
        {"quote in the path",
         dir_ / "a\"b.avi",
         {true, false, false},
         JobStartOutcome::Error,
         "double quote",
         false},
        {"undecodable source",
         dir_ / "broken.avi",
         {false, false, true},
         JobStartOutcome::Error,
         "",
         true},
    };
    for (const Case& c : cases) {
        SetDefaults(wm_);
        request_.Source = c.source;
        request_.Ticks = c.ticks;
        const JobStartResult r = PrepareJobStart(request_, wm_);
        EXPECT_EQ(r.Outcome, c.outcome) << c.name;
        EXPECT_NE(r.Error.find(c.error), std::string::npos) << c.name << ": " << r.Error;
        EXPECT_EQ(r.Error.empty(), c.outcome != JobStartOutcome::Error) << c.name;
        EXPECT_EQ(r.ProbeFailed, c.probeFailed) << c.name;
        // The pass counts follow the ticks whatever happens next.
        EXPECT_EQ(wm_[kPreview].Passes, c.ticks.Prev ? 2 : 0) << c.name;
        EXPECT_EQ(wm_[kDeluxe].Passes, c.ticks.DX ? 1 : 0) << c.name;
    }
}

TEST_F(JobStart, BadSettingsOfATickedModeStopBeforeTheProbe) {
    MakeSmallClip(dir_ / "clip.avi");
    request_.Source = dir_ / "clip.avi";
    request_.Ticks.Std = true;
    wm_[kStandard].ResIndex = 9;
    const JobStartResult r = PrepareJobStart(request_, wm_);
    EXPECT_EQ(r.Outcome, JobStartOutcome::Error);
    EXPECT_FALSE(r.ProbeFailed);
    EXPECT_FALSE(Exists(request_.Paths.script)) << "nothing was written";
}

}  // namespace
}  // namespace tv::test
