/*
 * Checks that each of the three encoding modes keeps a source's colours. BarsGraph makes eight
 * flat bars in ffmpeg, and the cases encode them into an AVI four ways that differ in range, size
 * and colour tags. EncodeModes runs the job's own scripts and x264 commands on that AVI. Render
 * turns the source and each resulting stream into RGB as a player would and samples each bar's
 * centre. Streams must be tagged limited range with a known colour space, and their bars must
 * match the source's within small tolerances. A second test reads the luma of full-range greys
 * straight from the streams.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "job/Commands.h"
#include "job/Wmr.h"
#include "job/WorkFiles.h"
#include "tests/support/TestSupport.h"

namespace tv::test {
namespace {

// Eight bars, left to right: greys 0, 32, 128, 255, then red, green, blue and yellow.
const char* const kBars[8] = {"0x000000", "0x202020", "0x808080", "0xFFFFFF",
                              "0xFF0000", "0x00FF00", "0x0000FF", "0xFFFF00"};

// The bars as ffmpeg's lavfi graph of width w x h.
std::string BarsGraph(int w, int h) {
    // Each bar is a colour source w/8 wide, stacked side by side, so the picture is 8*(w/8) wide.
    // That is w for every size used here; 320 gives 40-pixel bars.
    std::string graph, inputs;
    for (int i = 0; i < 8; ++i) {
        const std::string label = "[b" + std::to_string(i) + "]";
        graph += std::string("color=c=") + kBars[i] + ":s=" + std::to_string(w / 8) + "x" +
                 std::to_string(h) + ":r=25" + label + ";";
        inputs += label;
    }
    // trim keeps frames 0 and 1, so every source is two frames long.
    return graph + inputs + "hstack=8,trim=end_frame=2";
}

struct SourceCase {
    const char* name;
    int width, height;
    std::vector<std::string> encode;  // ffmpeg's output options for the AVI
    // Empty means the file's own tags, or ffmpeg's defaults, decide how it is read.
    const char* playerMatrix;         // how a player reads the source: its tag, or mpv's guess
};

// A picture rendered to RGB the way a player shows it, sampled at the centre of each bar.
using BarColours = std::vector<std::array<int, 3>>;

BarColours Render(const TempDir& dir, const std::string& file, const std::string& matrix) {
    // With no matrix, the conversion follows the file. With one, in_color_matrix forces how the
    // YUV is read.
    std::string filter = "format=rgb24";
    if (!matrix.empty())
        filter = "scale=in_color_matrix=" + matrix + ",format=rgb24";
    std::string out;
    EXPECT_EQ(RunTool({"ffmpeg", "-v", "error", "-y", "-i", file, "-frames:v", "1", "-vf", filter,
                       "-f", "rawvideo", dir / "rgb.raw"},
                      &out),
              0)
        << out;
    std::string probe;
    RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
             "stream=width,height", "-of", "csv=p=0", file},
            &probe);
    // ffprobe prints "width,height", so the height is parsed after the comma.
    const int w = std::atoi(probe.c_str()), h = std::atoi(probe.c_str() + probe.find(',') + 1);
    const std::string rgb = ReadFile(dir / "rgb.raw");
    BarColours bars;
    // Fewer bytes than one w x h RGB frame means the conversion failed. The empty result then
    // fails the callers' size checks.
    if (rgb.size() < static_cast<size_t>(w) * h * 3) {
        ADD_FAILURE() << file << " gave " << rgb.size() << " bytes for " << probe;
        return bars;
    }
    for (int i = 0; i < 8; ++i) {
        std::array<int, 3> sum = {0, 0, 0};
        // Bar i's centre is at (2i+1)/16 of the width: for w 320 and i 0 that is x 20. The 4x4
        // block around it is averaged, hence the division by 16.
        const int cx = (2 * i + 1) * w / 16, cy = h / 2;
        for (int y = cy - 2; y < cy + 2; ++y)
            for (int x = cx - 2; x < cx + 2; ++x)
                for (int c = 0; c < 3; ++c)
                    sum[c] += static_cast<uint8_t>(rgb[(static_cast<size_t>(y) * w + x) * 3 + c]);
        bars.push_back({sum[0] / 16, sum[1] / 16, sum[2] / 16});
    }
    return bars;
}

// Encodes the source with each mode's script and x264 options as the job builds them (both
// passes of a two-pass mode) through tools/x264, and returns the raw H.264 of each mode.
std::vector<std::string> EncodeModes(const TempDir& dir, const std::string& source) {
    ToolPaths paths = ToolPaths::WithWorkDir(BinDir(), "Tessavel", dir / "temp");
    EXPECT_TRUE(paths.EnsureWorkDir());
    WorkModes wm;
    SetDefaults(wm);
    // All three modes ticked, at 25 frames per second.
    FillWM(wm, ModeTicks{true, true, true}, source, "25.000");
    std::vector<std::string> streams;
    for (ModeIndex m : {kPreview, kStandard, kDeluxe}) {
        // The mode's script goes to the path the commands read, replacing the previous mode's
        // script.
        WriteLinesCrLf(paths.script, wm[m].Script);
        const bool twoPass = IsTwoPass(m, wm[m]);
        // Two-pass modes run passes 1 and 2; the others run once as pass 0.
        for (int pass = twoPass ? 1 : 0; pass <= (twoPass ? 2 : 0); ++pass) {
            std::string out;
            EXPECT_EQ(RunTool(VideoCommand(paths, wm[m], 25, pass).Argv(), &out), 0) << out;
        }
        const std::string kept = dir / ("mode" + std::to_string(m) + ".264");
        // Moving the stream aside keeps the next mode from overwriting it. The returned paths are
        // in mode order.
        EXPECT_EQ(std::rename(paths.videoStream.c_str(), kept.c_str()), 0);
        streams.push_back(kept);
    }
    return streams;
}

class ColourTest : public ::testing::TestWithParam<SourceCase> {};

// Every mode's MP4 stream shows the colours of the source, as a player reads both.
TEST_P(ColourTest, EveryModeRendersTheSourcesColours) {
    const SourceCase& c = GetParam();
    OddTempDir dir;
    const std::string source = dir / "clip.avi";
    std::vector<std::string> argv = {"ffmpeg", "-v",    "error", "-y",
                                     "-f",     "lavfi", "-i",    BarsGraph(c.width, c.height)};
    // The case's encode options sit between the lavfi input and the output file.
    argv.insert(argv.end(), c.encode.begin(), c.encode.end());
    argv.push_back(source);
    std::string out;
    ASSERT_EQ(RunTool(argv, &out), 0) << out;

    const BarColours want = Render(dir, source, c.playerMatrix);
    ASSERT_EQ(want.size(), 8u);
    const std::vector<std::string> streams = EncodeModes(dir, source);
    for (size_t m = 0; m < streams.size(); ++m) {
        // The stream says what its pixels are.
        std::string tags;
        RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                 "stream=color_range,color_space", "-of", "csv=p=0", streams[m]},
                &tags);
        // color_range must come first as "tv", which is limited range, and no field may be
        // "unknown".
        EXPECT_EQ(tags.rfind("tv,", 0), 0u) << "mode " << m + 1 << ": " << tags;
        EXPECT_EQ(tags.find("unknown"), std::string::npos) << "mode " << m + 1 << ": " << tags;
        const BarColours got = Render(dir, streams[m], "");
        ASSERT_EQ(got.size(), 8u);
        // For each channel, the mean absolute error over the eight bars must stay under 2 levels.
        for (int ch = 0; ch < 3; ++ch) {
            double diff = 0;
            for (int i = 0; i < 8; ++i)
                diff += std::abs(got[i][ch] - want[i][ch]);
            EXPECT_LT(diff / 8, 2.0) << "mode " << m + 1 << " channel " << ch;
        }
        // Green is also held per bar, to within 4 levels, so that one badly converted bar cannot
        // hide in the mean.
        for (int i = 0; i < 8; ++i)
            EXPECT_LE(std::abs(got[i][1] - want[i][1]), 4)
                << "mode " << m + 1 << " bar " << i << ": " << got[i][0] << " " << got[i][1] << " "
                << got[i][2] << " for " << want[i][0] << " " << want[i][1] << " " << want[i][2];
    }
}

// Each instance takes the case's name, e.g.
// Sources/ColourTest.EveryModeRendersTheSourcesColours/untaggedHd.
INSTANTIATE_TEST_SUITE_P(
    Sources, ColourTest,
    ::testing::Values(
        SourceCase{
            "fullRangeMjpeg", 320, 96, {"-c:v", "mjpeg", "-q:v", "1", "-pix_fmt", "yuvj420p"}, ""},
        SourceCase{"untaggedHd",
                   1280,
                   720,
                   {"-c:v", "libx264", "-bf", "0", "-qp", "0", "-pix_fmt", "yuv420p"},
                   "bt709"},
        SourceCase{"sdTaggedBt601",
                   720,
                   480,
                   {"-c:v", "libx264", "-bf", "0", "-qp", "0", "-pix_fmt", "yuv420p", "-colorspace",
                    "smpte170m"},
                   ""},
        SourceCase{"hdTaggedBt709",
                   1280,
                   720,
                   {"-c:v", "libx264", "-bf", "0", "-qp", "0", "-pix_fmt", "yuv420p", "-colorspace",
                    "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"},
                   ""}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return info.param.name; });

// Full-range greys come out at their limited-range levels in the stream itself.
TEST(ColourLevelsTest, FullRangeGreysBecomeLimitedRangeLevels) {
    OddTempDir dir;
    const std::string source = dir / "clip.avi";
    std::string out;
    ASSERT_EQ(RunTool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", BarsGraph(320, 96),
                       "-c:v", "mjpeg", "-q:v", "1", "-pix_fmt", "yuvj420p", source},
                      &out),
              0)
        << out;
    for (const std::string& stream : EncodeModes(dir, source)) {
        ASSERT_EQ(RunTool({"ffmpeg", "-v", "error", "-y", "-i", stream, "-frames:v", "1", "-f",
                           "rawvideo", "-pix_fmt", "yuv420p", dir / "y.raw"},
                          &out),
                  0)
            << out;
        const std::string yuv = ReadFile(dir / "y.raw");
        ASSERT_GE(yuv.size(), 320u * 96);
        // These are the limited-range luma levels of greys 0, 32, 128 and 255, from 16 +
        // v*219/255. For example, 32 gives 43.5 and 128 gives 125.9.
        const int want[4] = {16, 43, 126, 235};
        for (int i = 0; i < 4; ++i) {
            // The Y plane comes first in raw yuv420p output. Row 48 is the middle of 96 rows, and
            // x 20+40i is the centre of bar i.
            const int y = static_cast<uint8_t>(yuv[48 * 320 + 20 + 40 * i]);
            EXPECT_NEAR(y, want[i], 2) << stream << " grey " << i;
        }
    }
}

}  // namespace
}  // namespace tv::test
