#include "job/Probe.h"

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "job/Wmr.h"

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
    EXPECT_EQ(ReadFile(paths.script), "AviSource(\"" + source + "\")\r\n");
}

INSTANTIATE_TEST_SUITE_P(Rates, ProbeTest,
                         ::testing::Values(RateCase{"30000/1001", "29.970", 30},
                                           RateCase{"24000/1001", "23.976", 24},
                                           RateCase{"25", "25.000", 25}),
                         [](const auto& info) {
                             return "fps" + std::to_string(info.param.rounded);
                         });

TEST(ProbeErrorTest, AMissingSourceFailsAndKeepsTheWorkFiles) {
    OddTempDir dir;
    ToolPaths paths = Paths(dir);
    ASSERT_TRUE(paths.EnsureWorkDir());
    try {
        StartTmpRaw(paths, dir / "gone.avi");
        FAIL() << "no error";
    } catch (const JobError& e) {
        // MediaInfo leaves an empty result for a stream that was never written.
        const std::string what = e.what();
        EXPECT_TRUE(what == "File not found" || what == "'' is not a valid floating point value")
            << what;
    }
    EXPECT_TRUE(Exists(paths.probeBatch));
    EXPECT_TRUE(Exists(paths.script));
}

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
