/*
 * Checks that the frame server decodes AVI clips stored in many pixel formats and codecs to the
 * same picture ffmpeg decodes. For each case ffmpeg writes a short blurred test pattern in the
 * requested format, and ffprobe confirms the format was kept. ffmpeg then converts frame 2 to raw
 * limited-range 4:2:0 as the reference. The frame server loads a one-line AviSource script and
 * serves frame 2, and each of its three planes is compared with the matching reference plane by
 * mean absolute difference, against the case's limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "frameserver/Script.h"
#include "tests/support/TestSupport.h"

namespace tv::test {
namespace {

// A clip stored in one pixel format, as ffmpeg writes it into an AVI.
struct FormatCase {
    const char* name;    // test name
    const char* codec;   // ffmpeg's encoder
    const char* pixFmt;  // -pix_fmt
    int width, height;   // odd sizes take the padding paths
    double limit;        // mean |difference| allowed per plane, of 255: the two resamplers
                         // differ at edges, most where chroma is subsampled four times
};

// Builds the "WxH" text the scale filter takes; for example, 129 and 97 give "129x97".
std::string Size(int w, int h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

// Mean absolute difference of two planes of w x h bytes; b is packed, a has a stride.
double MeanDiff(const uint8_t* a, int stride, const uint8_t* b, int w, int h) {
    // Summed in a double, so a whole plane of differences up to 255 each cannot overflow.
    double sum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            sum += std::abs(int{a[static_cast<ptrdiff_t>(y) * stride + x]} - int{b[y * w + x]});
    // Divides by the pixel count in floating point; for example, a 2x1 plane whose pixels differ
    // by 1 and 3 gives 2.0.
    return sum / (static_cast<double>(w) * h);
}

// Runs once per FormatCase given to INSTANTIATE_TEST_SUITE_P below.
class PixelFormatTest : public ::testing::TestWithParam<FormatCase> {};

// Frame 2 of the clip, served by the frame server, against ffmpeg's own conversion of the same
// file to limited-range 4:2:0 (BT.601 for RGB and gray, as ffmpeg converts them).
TEST_P(PixelFormatTest, ServesThePictureFFmpegDecodes) {
    const FormatCase& c = GetParam();
    OddTempDir dir;
    const std::string avi = dir / "clip.avi";
    std::string out;
    // testsrc2 at 25 fps for 0.2 s gives five frames, so frame 2 exists. The blur softens the
    // sharp edges where the two resamplers differ most, and the scale sets the case's size before
    // encoding.
    ASSERT_EQ(
        RunTool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=0.2",
                 "-vf", "gblur=sigma=4,scale=" + Size(c.width, c.height), "-c:v", c.codec,
                 "-pix_fmt", c.pixFmt, avi},
                &out),
        0)
        << out;
    // ffprobe prints "width,height,pix_fmt" and a newline. A failed run leaves other text, which
    // the next assertion catches.
    std::string probe;
    RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
             "stream=width,height,pix_fmt", "-of", "csv=p=0", avi},
            &probe);
    const int w = c.width, h = c.height;
    // Fails the case if the encoder stored a different format, since the comparison would then not
    // test the format named.
    ASSERT_EQ(probe, std::to_string(w) + "," + std::to_string(h) + "," + c.pixFmt + "\n")
        << "ffmpeg stored another format";
    // select=eq(n\,2) keeps the zero-based frame 2, with its comma escaped for the filter parser.
    // The scale flags ask for accurate rounding and full chroma interpolation, so the reference
    // follows the conversion closely.
    ASSERT_EQ(RunTool({"ffmpeg", "-v", "error", "-y", "-i", avi, "-vf",
                       "select=eq(n\\,2),scale=out_range=tv:out_color_matrix=bt601:flags="
                       "accurate_rnd+full_chroma_int",
                       "-frames:v", "1", "-pix_fmt", "yuv420p", "-f", "rawvideo", dir / "ref.yuv"},
                      &out),
              0)
        << out;
    // Holds the Y plane, then U, then V, packed back to back with no padding.
    const std::string ref = ReadFile(dir / "ref.yuv");

    WriteFile(dir / "Vid.avs", "AviSource(\"clip.avi\")\n");
    fs::ClipPtr clip = fs::LoadScript(dir / "Vid.avs");
    ASSERT_EQ(clip->Video().width, w);
    ASSERT_EQ(clip->Video().height, h);
    // Frame 2 here is the same frame the select filter kept for the reference.
    fs::FramePtr f = clip->GetFrame(2);
    // Advances past each packed reference plane, so plane p is compared with the p-th plane in
    // ref.yuv.
    size_t offset = 0;
    for (int p = 0; p < 3; ++p) {
        const int w = f->PlaneWidth(p), h = f->PlaneHeight(p);
        // Stops before MeanDiff would read past the end of the reference if the served plane is
        // larger than what ffmpeg wrote.
        ASSERT_LE(offset + static_cast<size_t>(w) * h, ref.size());
        const double d = MeanDiff(f->data[p], f->stride[p],
                                  reinterpret_cast<const uint8_t*>(ref.data()) + offset, w, h);
        EXPECT_LT(d, c.limit) << c.pixFmt << " plane " << p;
        offset += static_cast<size_t>(w) * h;
    }
}

// The yuv410p and yuv411p cases allow 3 instead of 2, because their chroma is subsampled four
// times horizontally. The odd sizes, such as 129x97 and 129x98, take the padding paths.
INSTANTIATE_TEST_SUITE_P(
    Formats, PixelFormatTest,
    ::testing::Values(FormatCase{"yuv420p", "rawvideo", "yuv420p", 64, 48, 2},
                      FormatCase{"nv12", "rawvideo", "nv12", 64, 48, 2},
                      FormatCase{"nv21", "rawvideo", "nv21", 64, 48, 2},
                      FormatCase{"nv12odd", "rawvideo", "nv12", 129, 97, 2},
                      FormatCase{"yuyv422", "rawvideo", "yuyv422", 64, 48, 2},
                      FormatCase{"uyvy422odd", "rawvideo", "uyvy422", 129, 98, 2},
                      FormatCase{"yuv422p", "rawvideo", "yuv422p", 64, 48, 2},
                      FormatCase{"yuv410p", "rawvideo", "yuv410p", 64, 48, 3},
                      FormatCase{"yuv411p", "rawvideo", "yuv411p", 64, 48, 3},
                      FormatCase{"grayodd", "rawvideo", "gray", 129, 97, 2},
                      FormatCase{"bgr24odd", "rawvideo", "bgr24", 129, 97, 2},
                      FormatCase{"bgra", "rawvideo", "bgra", 64, 48, 2},
                      FormatCase{"rgb555le", "rawvideo", "rgb555le", 64, 48, 2},
                      FormatCase{"pal8", "rawvideo", "pal8", 64, 48, 2},
                      FormatCase{"ffv1yuv420p10", "ffv1", "yuv420p10le", 64, 48, 2},
                      FormatCase{"ffv1yuv444p", "ffv1", "yuv444p", 129, 97, 2},
                      FormatCase{"ffv1yuv422p12", "ffv1", "yuv422p12le", 64, 48, 2},
                      FormatCase{"ffv1gray16", "ffv1", "gray16le", 64, 48, 2},
                      FormatCase{"ffv1gbrp10", "ffv1", "gbrp10le", 64, 48, 2},
                      FormatCase{"ffv1bgr0", "ffv1", "bgr0", 64, 48, 2},
                      FormatCase{"mjpeg420", "mjpeg", "yuvj420p", 64, 48, 2},
                      FormatCase{"mjpeg422", "mjpeg", "yuvj422p", 64, 48, 2},
                      FormatCase{"mjpeg444", "mjpeg", "yuvj444p", 64, 48, 2},
                      FormatCase{"utvideogbrp", "utvideo", "gbrp", 64, 48, 2},
                      FormatCase{"huffyuvyuv422p", "huffyuv", "yuv422p", 64, 48, 2},
                      FormatCase{"ffvhuffyuva420p", "ffvhuff", "yuva420p", 64, 48, 2}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tv::test
