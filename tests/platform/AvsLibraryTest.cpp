#include "platform/AvsLibrary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/support/TestSupport.h"

namespace tv::test {
namespace {

// The start-up check of the frame server: the build's library passes and tells its version;
// a missing file, a file that is no library and a library without every function x264 looks
// up fail, saying why.
struct CheckCase {
    const char* name;
    std::function<std::string(const TempDir&)> library;  // its path
    bool passes;
    const char* says;  // in the version or in the error
};

class FrameServerCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(FrameServerCheckTest, LoadsTheLibraryAndAsksItsVersion) {
    TempDir dir;
    const std::string path = GetParam().library(dir);
    std::string version, error;
    EXPECT_EQ(CheckFrameServer(path, &version, &error), GetParam().passes) << error;
    const std::string& text = GetParam().passes ? version : error;
    EXPECT_NE(text.find(GetParam().says), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameServerCheckTest,
    ::testing::Values(CheckCase{"built", [](const TempDir&) { return AvsLibraryPath(ToolsDir()); },
                                true, "2.60, Tessavel frame server 3.6.0.0"},
                      CheckCase{"missing",
                                [](const TempDir& d) { return AvsLibraryPath(d.Path() + "/"); },
                                false, "cannot load"},
                      CheckCase{"textFile",
                                [](const TempDir& d) {
                                    WriteFile(d / "libavisynth.so", "not a library\n");
                                    return d / "libavisynth.so";
                                },
                                false, "cannot load"},
                      CheckCase{"incomplete",
                                [](const TempDir& d) {
                                    std::filesystem::copy_file(TESSAVEL_INCOMPLETE_AVS,
                                                               d / "libavisynth.so");
                                    return d / "libavisynth.so";
                                },
                                false, "has no function avs_is_yv24"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tv::test
