#include "job/Probe.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <vector>

#include "job/Wmr.h"
#include "tests/support/TestSupport.h"

namespace tv::test {
namespace {

// Tools from the build's tools folder, work files in a folder of the test's own.
ToolPaths Paths(const TempDir& dir) {
    return ToolPaths::WithWorkDir(BinDir(), "Tessavel", dir / "temp");
}

struct RateCase {
    const char* rate;
    const char* text;
    int rounded;
};

class ProbeTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(ProbeTest, ReadsTheRateThroughX264AndMediaInfo) {
    OddTempDir dir;
    ToolPaths paths = Paths(dir);
    ASSERT_TRUE(paths.EnsureWorkDir());
    ClipSpec spec;
    spec.rate = GetParam().rate;
    spec.frames = 3;
    const std::string source = dir / "my clip.avi";
    MakeClip(source, spec);

    ProbeResult r = StartTmpRaw(paths, source);
    EXPECT_EQ(r.FrameRateText, GetParam().text);
    EXPECT_EQ(r.FrameRate, GetParam().rounded);
    // The probe's work files are gone; the script stays.
    EXPECT_FALSE(Exists(paths.probeStream));
    EXPECT_FALSE(Exists(paths.probeBatch));
    EXPECT_FALSE(Exists(paths.probeResult));
    EXPECT_EQ(ReadFile(paths.script),
              "AviSource(\"" + source + "\")\r\nCrop(0, 0, -(Width % 2), -(Height % 2))\r\n");
}

INSTANTIATE_TEST_SUITE_P(Rates, ProbeTest,
                         ::testing::Values(RateCase{"30000/1001", "29.970", 30},
                                           RateCase{"24000/1001", "23.976", 24},
                                           RateCase{"25", "25.000", 25}),
                         [](const auto& info) {
                             return "fps" + std::to_string(info.param.rounded);
                         });

TEST(ProbeErrorTest, AMissingSourceFailsWithTheFrameServersMessageAndKeepsTheWorkFiles) {
    OddTempDir dir;
    ToolPaths paths = Paths(dir);
    ASSERT_TRUE(paths.EnsureWorkDir());
    try {
        StartTmpRaw(paths, dir / "gone.avi");
        FAIL() << "no error";
    } catch (const JobError& e) {
        // The frame server's own message says what is wrong.
        const std::string what = e.what();
        EXPECT_NE(what.find("Vid.avs, line 1: AviSource: cannot open"), std::string::npos) << what;
        EXPECT_NE(what.find("No such file"), std::string::npos) << what;
    }
    EXPECT_TRUE(Exists(paths.probeBatch));
    EXPECT_TRUE(Exists(paths.script));
}

// An odd-sized source is measured on its even part, as the modes' scripts encode it.
TEST(ProbeOddSizeTest, AnOddSizedSourceIsMeasured) {
    OddTempDir dir;
    ToolPaths paths = Paths(dir);
    ASSERT_TRUE(paths.EnsureWorkDir());
    ClipSpec spec;
    spec.width = 161;
    spec.height = 121;
    spec.codec = "ffv1";
    spec.frames = 3;
    MakeClip(dir / "odd.avi", spec);
    EXPECT_EQ(StartTmpRaw(paths, dir / "odd.avi").FrameRateText, "25.000");
}

struct ProbeFailure {
    const char* name;
    std::vector<std::string> make;  // ffmpeg's arguments after -y, the output last; none: a file
    std::vector<const char*> message;
};

class ProbeFailureTest : public ::testing::TestWithParam<ProbeFailure> {};

// A source the frame server refuses ends the probe with the frame server's own message.
TEST_P(ProbeFailureTest, ShowsTheFrameServersMessage) {
    OddTempDir dir;
    ToolPaths paths = Paths(dir);
    ASSERT_TRUE(paths.EnsureWorkDir());
    const std::string source = dir / "src.avi";
    if (GetParam().make.empty()) {
        WriteFile(source, "");
    } else {
        std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
        argv.insert(argv.end(), GetParam().make.begin(), GetParam().make.end());
        argv.push_back(source);
        std::string out;
        ASSERT_EQ(RunTool(argv, &out), 0) << out;
    }
    try {
        StartTmpRaw(paths, source);
        FAIL() << "no error";
    } catch (const JobError& e) {
        for (const char* part : GetParam().message)
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeFailureTest,
    ::testing::Values(ProbeFailure{"audioOnly",
                                   {"-f", "lavfi", "-i", "sine=duration=0.5", "-c:a", "pcm_s16le"},
                                   {"Vid.avs, line 1: AviSource", "has no video track"}},
                      ProbeFailure{"oneByOne",
                                   {"-f", "lavfi", "-i", "color=s=2x2:d=0.2", "-vf", "scale=1:1",
                                    "-c:v", "ffv1", "-pix_fmt", "yuv444p"},
                                   {"Vid.avs, line 2: Crop", "1x1"}},
                      ProbeFailure{"emptyFile", {}, {"Vid.avs, line 1: AviSource", "src.avi"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProbeErrorTest, NoResultIsFileNotFound) {
    OddTempDir dir;
    // Tools that are not there: the batch runs but nothing writes a result.
    ToolPaths paths = ToolPaths::WithWorkDir(dir / "nowhere", "Tessavel", dir / "temp");
    paths.batch = ToolsDir() + "batch";
    ASSERT_TRUE(paths.EnsureWorkDir());
    try {
        StartTmpRaw(paths, dir / "clip.avi");
        FAIL() << "no error";
    } catch (const JobError& e) {
        EXPECT_STREQ(e.what(), "File not found");
    }
    // Also when the batch interpreter itself cannot be started.
    paths.batch = dir / "no batch";
    try {
        StartTmpRaw(paths, dir / "clip.avi");
        FAIL() << "no error";
    } catch (const JobError& e) {
        EXPECT_STREQ(e.what(), "File not found");
    }
    EXPECT_FALSE(ExecRaw(paths, paths.probeBatch));
}

TEST(ProbeErrorTest, AnUnwritableWorkFolderNamesTheFile) {
    OddTempDir dir;
    WriteFile(dir / "file", "x");
    // A work folder under a regular file cannot exist, even for root.
    ToolPaths paths = ToolPaths::WithWorkDir(BinDir(), "Tessavel", dir / "file/temp");
    try {
        StartTmpRaw(paths, dir / "clip.avi");
        FAIL() << "no error";
    } catch (const JobError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot create file \"" + paths.script + "\". ", 0),
                  0u)
            << e.what();
    }
}

}  // namespace
}  // namespace tv::test

namespace tv::test {
namespace {

// A probe whose encoder dies by a signal without a word of its own is named as a crash. The
// stand-in encoder crashes on purpose; the real front names its own crashes (X264CrashTest).
TEST(ProbeErrorTest, AnEncoderThatCrashesIsNamedAsACrash) {
    OddTempDir dir;
    ToolPaths paths = Paths(dir);
    paths.x264 = dir / "x264";
    WriteFile(paths.x264, "#!/bin/sh\nkill -SEGV $$\n");
    ASSERT_EQ(::chmod(paths.x264.c_str(), 0755), 0);
    ASSERT_TRUE(paths.EnsureWorkDir());
    ClipSpec spec;
    spec.frames = 2;
    MakeClip(dir / "clip.avi", spec);
    try {
        StartTmpRaw(paths, dir / "clip.avi");
        FAIL() << "no error";
    } catch (const JobError& e) {
        EXPECT_NE(std::string(e.what()).find("x264 crashed (signal 11, Segmentation fault)"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace tv::test
