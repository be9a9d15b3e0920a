// The window-free job start: outcomes with the real probe (tools/x264 and MediaInfo).

#include "job/JobStart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "job/Commands.h"
#include "platform/Process.h"
#include "tests/support/AsTestUser.h"
#include "tests/support/TestSupport.h"

namespace tv::test {
namespace {

// A one-second AVI with picture and sound.
void MakeSmallClip(const std::string& path, int width = 160, int height = 120) {
    MakeClip(path, {.width = width,
                    .height = height,
                    .channels = 0,
                    .seconds = 1,
                    .picture = "testsrc",
                    .quality = 4,
                    .gop = 0});
}

// Each test gets a fresh temp folder with the work folder inside it, tools from BinDir, default
// records, author "A" and title "T"; EnsureWorkDir must succeed before PrepareJobStart.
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

// Preview and deluxe ticked, standard not: the pass counts come out as 2, 0 and 1. The probe reads
// "25.000" from the clip, and the job's FrameRate is 25.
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
    // The rate text is written into the second line of the mode's script.
    EXPECT_EQ(m[kPreview].Script.at(1), "v = v.AssumeFPS(25.000)");
    // The caller's records are the same as the job's.
    EXPECT_EQ(wm_[kPreview].X264Opts, m[kPreview].X264Opts);
    // The probe cleaned up after itself.
    EXPECT_FALSE(Exists(request_.Paths.probeResult));
    EXPECT_FALSE(Exists(request_.Paths.probeBatch));
}

TEST_F(JobStart, OutcomesThatStartNoJob) {
    MakeSmallClip(dir_ / "clip.avi");
    // 2048 bytes of 'x' make a file named .avi that the frame server cannot decode.
    WriteFile(dir_ / "broken.avi", std::string(2048, 'x'));
    struct Case {
        const char* name;
        std::string source;
        ModeTicks ticks;
        JobStartOutcome outcome;
        const char* error;  // part of the message, for Error (the probe's depends on the tools)
        bool probeFailed;
    };
    // An empty error matches any message, since find("") returns 0; only the undecodable source
    // gets as far as the probe and sets ProbeFailed.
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
        // PrepareJobStart writes into wm_, so each case starts again from the defaults.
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
    // An index of 9 in a ticked mode is refused before the probe runs, so no script is written.
    wm_[kStandard].ResIndex = 9;
    const JobStartResult r = PrepareJobStart(request_, wm_);
    EXPECT_EQ(r.Outcome, JobStartOutcome::Error);
    EXPECT_FALSE(r.ProbeFailed);
    EXPECT_FALSE(Exists(request_.Paths.script)) << "nothing was written";
}

// The message CheckOutputs gives for a preview of source, or "" when it passes.
std::string OutputsRefusal(JobStartRequest request, const std::string& source) {
    WorkModes wm;
    SetDefaults(wm);
    // Only the preview is ticked, so the check covers the one name stem plus "_preview.mp4", and a
    // JobError's message is returned.
    wm[kPreview].Passes = 2;
    request.Source = source;
    try {
        CheckOutputs(wm, request);
    } catch (const JobError& e) {
        return e.what();
    }
    return "";
}

TEST_F(JobStart, NamesAndTagsThatCannotBeWrittenAreRefusedBeforeTheProbe) {
    // The muxer's temporary of clip_preview.mp4 is 13 bytes longer, MP4Box's temporary of that
    // 13 more: a stem of 217 bytes gives 255, the most a name may have here.
    ASSERT_EQ(::pathconf(dir_.Path().c_str(), _PC_NAME_MAX), 255);
    const size_t fits = MaxArgumentBytes() - 1;  // an argument's bytes without its NUL
    auto tagsArgOf = [&](const std::string& author) {
        WMR m;
        m.Suffix = "_preview";
        m.OutFile = dir_ / "c_preview.mp4";
        return MuxTagsCommand(request_.Paths, m, author, request_.Title, "x.x", false).Argv()[2];
    };
    // The tags argument for a one-byte author minus that byte, so an author of fits - overhead
    // bytes makes an argument of exactly fits bytes, and one byte more makes MaxArgumentBytes()
    // bytes plus the NUL.
    const size_t overhead = tagsArgOf("a").size() - 1;
    struct Case {
        const char* name;
        std::string stem;
        size_t authorBytes;   // 0: "A"
        std::string refusal;  // the message's start, "" when it passes
    } cases[] = {
        {"name that fits", std::string(217, 'n'), 0, ""},
        {"name one byte too long", std::string(218, 'n'), 0,
         "The name of the MP4 is too long for its folder: \"" + std::string(218, 'n') +
             "_preview.mp4\" needs temporary names of 256 bytes, the file system allows 255."},
        {"tags that fit", "clip", fits - overhead, ""},
        {"tags one byte too long", "clip", fits - overhead + 1,
         "The author and the title are too long for the tags: they take " +
             std::to_string(MaxArgumentBytes() + 1) +
             " bytes on the muxer's command line, which carries at most " +
             std::to_string(MaxArgumentBytes()) + " bytes in one argument."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobStartRequest request = request_;
        if (c.authorBytes)
            request.Author = std::string(c.authorBytes, 'a');
        const std::string message = OutputsRefusal(request, dir_ / (c.stem + ".avi"));
        EXPECT_EQ(message.substr(0, c.refusal.size()), c.refusal) << message;
        EXPECT_EQ(message.empty(), c.refusal.empty()) << message;
        // The limit is the system's: the tags argument that passes runs, one byte more does not.
        if (c.authorBytes) {
            const std::string arg = tagsArgOf(request.Author);
            std::string error;
            // Running /bin/true with the same argument shows that the system accepts the size that
            // passes and refuses the one that is refused.
            const int code = RunProcess({"/bin/true", arg}, {}, nullptr, &error);
            EXPECT_EQ(code == 0, c.refusal.empty()) << arg.size() << " " << error;
        }
    }
    // Through the job start: refused before the probe writes anything.
    MakeSmallClip(dir_ / (std::string(218, 'n') + ".avi"), 64, 48);
    request_.Source = dir_ / (std::string(218, 'n') + ".avi");
    request_.Ticks.Prev = true;
    const JobStartResult r = PrepareJobStart(request_, wm_);
    EXPECT_EQ(r.Outcome, JobStartOutcome::Error);
    EXPECT_FALSE(r.ProbeFailed);
    EXPECT_EQ(r.Error.rfind("The name of the MP4 is too long", 0), 0u) << r.Error;
    EXPECT_FALSE(Exists(request_.Paths.script));
}

TEST_F(JobStart, AFolderThatCannotBeWrittenIsRefusedBeforeTheProbe) {
    // Mode 0555 keeps out writes only for a user other than root, since root ignores permission
    // bits; the body runs only when RerunAsTestUser returns false.
    if (RerunAsTestUser())
        return;
    const std::string folder = dir_ / "read-only";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    EXPECT_EQ(OutputsRefusal(request_, folder + "/clip.avi"),
              "Cannot write the MP4 into the folder \"" + folder + "\". Permission denied");
    // The temp folder itself stays writable, so the same check passes there.
    EXPECT_EQ(OutputsRefusal(request_, dir_ / "clip.avi"), "");
    ::chmod(folder.c_str(), 0755);
}

}  // namespace
}  // namespace tv::test
