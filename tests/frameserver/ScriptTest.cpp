/*
 * Runs the frame server's script loader against real clips made by the test support tools and
 * checks what it serves. The job's per-mode scripts from FillWM must load with the size, frame
 * count and rate the job computed. Spline64Resize must agree, by PSNR, with a Spline64 resampler
 * computed here. AviSource must give the same picture for a frame whether it is reached in order
 * or by jumping. FpsFromDecimal and AssumeFPS must turn decimal rates into exact fractions. The
 * remaining tests feed broken, tricky or oversized scripts and check that loading throws
 * FrameServerError naming the script and line, or evaluates as traced.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "frameserver/Script.h"
#include "frameserver/filters/Filters.h"
#include "job/Wmr.h"
#include "job/WorkFiles.h"
#include "tests/support/TestSupport.h"

namespace tv::test {
namespace {

using fs::ClipPtr;
using fs::FramePtr;

// The scripts the job writes for each mode give the sizes they compute, the frame count of the
// source and the rate AssumeFPS sets.
struct ModeCase {
    ClipSpec clip;
    // The rate text FillWM receives, as the probe would report it; AssumeFPS in the scripts takes
    // its rate from this text.
    const char* rateText;
    ModeIndex mode;
    const char* width;  // the chosen entry of ResList (preview and standard)
    bool resizeOn;
    int outW, outH;
    // The expected exact rate; for example, "23.976" is 23976/1000, which reduces to 2997/125.
    int64_t fpsNum, fpsDen;
};

class ModeScriptTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeScriptTest, GivesTheComputedSizeFrameCountAndRate) {
    const ModeCase& c = GetParam();
    OddTempDir dir;
    const std::string source = dir / "clip.avi";
    MakeClip(source, c.clip);
    WorkModes wm;
    SetDefaults(wm);
    // Picks, in preview and standard, the ResList entry equal to c.width. If no entry matches, as
    // with the "" of the deluxe cases, ResIndex keeps its SetDefaults value.
    for (ModeIndex m : {kPreview, kStandard}) {
        auto& list = wm[m].ResList;
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i] == c.width)
                wm[m].ResIndex = static_cast<uint8_t>(i);
        wm[m].ResizeOn = c.resizeOn;
    }
    // Fills every mode's Script with all three modes ticked, so the case's mode is always present.
    FillWM(wm, ModeTicks{true, true, true}, source, c.rateText);
    WriteLinesCrLf(dir / "Vid.avs", wm[c.mode].Script);

    ClipPtr clip = fs::LoadScript(dir / "Vid.avs");
    const fs::VideoInfo& v = clip->Video();
    EXPECT_EQ(v.width, c.outW);
    EXPECT_EQ(v.height, c.outH);
    // The frame count stays that of the source even when the rate changes, as in the last case,
    // where "12.500" gives 25/2 for a 25 fps clip.
    EXPECT_EQ(v.frameCount, c.clip.frames);
    EXPECT_EQ(v.fpsNum, c.fpsNum);
    EXPECT_EQ(v.fpsDen, c.fpsDen);
    // Every served frame must have the announced size, not only the clip header.
    for (int64_t n = 0; n < v.frameCount; ++n) {
        FramePtr f = clip->GetFrame(n);
        ASSERT_EQ(f->width, c.outW);
        ASSERT_EQ(f->height, c.outH);
    }
}

// Builds a video-only spec; AssumeFpsTest sets a sample rate and channels on top of it for its
// audio check.
ClipSpec Clip(int w, int h, const char* rate, int frames = 5, const char* codec = "mpeg4") {
    ClipSpec s;
    s.width = w;
    s.height = h;
    s.rate = rate;
    s.frames = frames;
    s.codec = codec;
    s.sampleRate = 0;
    return s;
}

// Gives names like "1920x1080_standard848_0". names is indexed by the mode's value, and the
// trailing index keeps names unique.
std::string ModeCaseName(const ::testing::TestParamInfo<ModeCase>& info) {
    const ModeCase& c = info.param;
    static const char* names[] = {"", "preview", "standard", "deluxe"};
    return std::to_string(c.clip.width) + "x" + std::to_string(c.clip.height) + "_" +
           names[c.mode] + c.width + (c.resizeOn ? "" : "_noresize") + "_" +
           std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ModeScriptTest,
    ::testing::Values(
        ModeCase{Clip(1920, 1080, "24000/1001"), "23.976", kStandard, "848", true, 848, 480, 2997,
                 125},
        ModeCase{Clip(1920, 1080, "24000/1001"), "23.976", kStandard, "848", false, 1916, 1080,
                 2997, 125},
        ModeCase{Clip(1920, 1080, "24000/1001"), "23.976", kPreview, "480", true, 480, 270, 2997,
                 125},
        ModeCase{Clip(1920, 1080, "24000/1001"), "23.976", kDeluxe, "", false, 1920, 1080, 2997,
                 125},
        ModeCase{Clip(1280, 720, "30000/1001"), "29.970", kStandard, "848", true, 848, 480, 2997,
                 100},
        ModeCase{Clip(1280, 720, "30000/1001"), "29.970", kStandard, "1024", true, 1024, 576, 2997,
                 100},
        ModeCase{Clip(640, 480, "25"), "25.000", kStandard, "848", true, 640, 480, 25, 1},
        ModeCase{Clip(640, 480, "25"), "25.000", kPreview, "320", true, 320, 240, 25, 1},
        ModeCase{Clip(720, 576, "25"), "25.000", kStandard, "848", false, 720, 576, 25, 1},
        ModeCase{Clip(720, 576, "25"), "25.000", kPreview, "480", true, 480, 384, 25, 1},
        ModeCase{Clip(718, 574, "25"), "25.000", kDeluxe, "", false, 716, 574, 25, 1},
        // Odd sizes: the scripts cut or resize them to even ones.
        ModeCase{Clip(321, 241, "25", 5, "rawvideo"), "25.000", kDeluxe, "", false, 320, 240, 25,
                 1},
        ModeCase{Clip(321, 241, "25", 5, "rawvideo"), "25.000", kPreview, "480", true, 320, 240, 25,
                 1},
        ModeCase{Clip(321, 241, "25", 5, "rawvideo"), "12.500", kStandard, "768", true, 320, 240,
                 25, 2}),
    ModeCaseName);

// Peak signal-to-noise ratio of two 8-bit buffers of the same size.
double Psnr(const std::string& a, const std::string& b) {
    // A size mismatch is reported, but the loop still compares only the bytes both buffers have.
    EXPECT_EQ(a.size(), b.size());
    double sse = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        double d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
        sse += d * d;
    }
    // Identical buffers return 99 instead of dividing by a zero error sum.
    if (sse == 0)
        return 99;
    // 10·log10(255²·N/SSE): if every byte differs by 1, SSE equals N and the result is about 48.1
    // dB, so the 45 dB bar allows somewhat more than that.
    return 10 * std::log10(255.0 * 255.0 * a.size() / sse);
}

// Packs the three planes row by row without stride padding, giving the same layout as
// ReferencePlane's output.
std::string Planes(const fs::Frame& f) {
    std::string out;
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < f.PlaneHeight(p); ++y)
            out.append(reinterpret_cast<const char*>(f.data[p] + y * f.stride[p]), f.PlaneWidth(p));
    return out;
}

struct ResizeCase {
    int srcW, srcH, dstW, dstH;
};

// AviSynth's Spline64 kernel.
double Spline64(double x) {
    x = std::fabs(x);
    if (x < 1)
        return ((49.0 / 41 * x - 6387.0 / 2911) * x - 3.0 / 2911) * x + 1;
    if (x < 2) {
        x -= 1;
        return ((-24.0 / 41 * x + 4032.0 / 2911) * x - 2328.0 / 2911) * x;
    }
    if (x < 3) {
        x -= 2;
        return ((6.0 / 41 * x - 1008.0 / 2911) * x + 582.0 / 2911) * x;
    }
    if (x < 4) {
        x -= 3;
        return ((-1.0 / 41 * x + 168.0 / 2911) * x - 97.0 / 2911) * x;
    }
    return 0;
}

// Resamples n values to m, the kernel widened when shrinking, edges repeated; shift moves the
// sampling grid (left-sited chroma).
std::vector<double> Resample(const std::vector<double>& in, int n, int m, double shift) {
    // An output-to-input size ratio below 1 means shrinking; for example, 1920 to 852 gives
    // 0.44375.
    const double scale = static_cast<double>(m) / n;
    // When shrinking, the kernel is stretched by 1/scale; for 1920 to 852 it reaches about 9.01
    // input samples on each side instead of 4.
    const double fs = std::min(1.0, scale), support = 4 / fs;
    std::vector<double> out(m);
    for (int j = 0; j < m; ++j) {
        // Maps the output sample's centre into input coordinates. For 1920 to 852, output 0 lands
        // at 0.5/0.44375 − 0.5 ≈ 0.627 before the shift.
        const double center = (j + 0.5) / scale - 0.5 + shift;
        double sum = 0, weights = 0;
        for (int i = static_cast<int>(std::floor(center - support));
             i <= static_cast<int>(std::ceil(center + support)); ++i) {
            const double w = Spline64((i - center) * fs);
            // Clamping repeats the edge samples for taps that fall outside the row.
            sum += w * in[std::clamp(i, 0, n - 1)];
            weights += w;
        }
        // Dividing by the weight sum keeps a flat input flat, even when clamped or stretched taps
        // do not sum to exactly 1.
        out[j] = sum / weights;
    }
    return out;
}

// A plane resized by the reference, rows first.
std::string ReferencePlane(const fs::Frame& f, int p, int dstW, int dstH) {
    // The chroma planes' output size is half the destination, which assumes 4:2:0 input.
    const int w = f.PlaneWidth(p), h = f.PlaneHeight(p);
    const int ow = p ? dstW / 2 : dstW, oh = p ? dstH / 2 : dstH;
    // 4:2:0 chroma sits on the left luma column: in chroma units the grid moves by
    // (1 - 1/scale) / 4.
    const double shiftX = p ? (1 - static_cast<double>(w) / ow) / 4 : 0;
    // The rows are resized horizontally and kept as doubles, then each column is resized
    // vertically without a shift, so rounding happens once, at the end.
    std::vector<std::vector<double>> rows(h);
    for (int y = 0; y < h; ++y) {
        std::vector<double> row(w);
        for (int x = 0; x < w; ++x)
            row[x] = f.data[p][y * f.stride[p] + x];
        rows[y] = Resample(row, w, ow, shiftX);
    }
    std::string out(static_cast<size_t>(ow) * oh, '\0');
    for (int x = 0; x < ow; ++x) {
        std::vector<double> col(h);
        for (int y = 0; y < h; ++y)
            col[y] = rows[y][x];
        std::vector<double> r = Resample(col, h, oh, 0);
        for (int y = 0; y < oh; ++y)
            out[static_cast<size_t>(y) * ow + x] =
                static_cast<char>(std::clamp(std::lround(r[y]), 0L, 255L));
    }
    return out;
}

class ResizeTest : public ::testing::TestWithParam<ResizeCase> {};

// Debian's ffmpeg 5.1 zscale offers no spline64, so the reference is the kernel computed here.
TEST_P(ResizeTest, AgreesWithAReferenceSpline64) {
    const ResizeCase& c = GetParam();
    OddTempDir dir;
    const std::string source = dir / "clip.avi";
    // Two frames are enough; frame 1 is used, so the comparison does not rest on the first decoded
    // frame alone.
    MakeClip(source, Clip(c.srcW, c.srcH, "25", 2));
    // Serves the unresized frame, so the reference starts from the same decoded pixels the resizer
    // saw.
    WriteFile(dir / "Src.avs", "AviSource(\"" + source + "\")\r\n");
    WriteFile(dir / "Vid.avs", "v = AviSource(\"" + source + "\")\r\nv.Spline64Resize(" +
                                   std::to_string(c.dstW) + "," + std::to_string(c.dstH) + ")\r\n");
    ClipPtr src = fs::LoadScript(dir / "Src.avs");
    ClipPtr clip = fs::LoadScript(dir / "Vid.avs");
    FramePtr in = src->GetFrame(1), out = clip->GetFrame(1);
    std::string ours = Planes(*out), ref;
    for (int p = 0; p < 3; ++p)
        ref += ReferencePlane(*in, p, c.dstW, c.dstH);
    // The whole frame, chroma included, must reach 45 dB against the reference.
    EXPECT_GE(Psnr(ours, ref), 45.0);
    // The luma alone, where the kernel shows most.
    const size_t luma = static_cast<size_t>(c.dstW) * c.dstH;
    // The luma is the first dstW·dstH bytes, because Planes puts plane 0 first.
    EXPECT_GE(Psnr(ours.substr(0, luma), ref.substr(0, luma)), 45.0);
}

std::string ResizeCaseName(const ::testing::TestParamInfo<ResizeCase>& info) {
    const ResizeCase& c = info.param;
    return std::to_string(c.srcW) + "x" + std::to_string(c.srcH) + "_to_" + std::to_string(c.dstW) +
           "x" + std::to_string(c.dstH);
}

// Covers a shrink by a non-integer ratio, an exact halving, and an exact doubling.
INSTANTIATE_TEST_SUITE_P(Sizes, ResizeTest,
                         ::testing::Values(ResizeCase{1920, 1080, 852, 480},
                                           ResizeCase{640, 480, 320, 240},
                                           ResizeCase{320, 240, 640, 480}),
                         ResizeCaseName);

std::string Hash(const fs::Frame& f) {
    // Equal hashes stand in for equal pictures, comparing the packed bytes of all three planes.
    return std::to_string(std::hash<std::string>()(Planes(f)));
}

TEST(AviSourceTest, AnyFrameByNumberMatchesSequentialDecoding) {
    OddTempDir dir;
    const std::string source = dir / "clip.avi";
    MakeClip(source, Clip(320, 240, "25", 80));
    WriteFile(dir / "Vid.avs", "AviSource(\"" + source + "\")\n");
    ClipPtr seq = fs::LoadScript(dir / "Vid.avs");
    ASSERT_EQ(seq->Video().frameCount, 80);
    std::vector<std::string> hashes;
    for (int n = 0; n < 80; ++n)
        hashes.push_back(Hash(*seq->GetFrame(n)));
    // Neighbouring frames must differ, or matching hashes below would prove nothing about which
    // frame was served.
    EXPECT_NE(hashes[0], hashes[1]);

    // A second, fresh clip, so nothing from the sequential pass carries over. The order jumps back
    // and forth, visits neighbours such as 11, 12 and 13, and asks for 79 twice.
    ClipPtr random = fs::LoadScript(dir / "Vid.avs");
    for (int n : {79, 0, 40, 41, 12, 11, 13, 70, 5, 78, 24, 23, 1, 79, 36})
        EXPECT_EQ(Hash(*random->GetFrame(n)), hashes[n]) << "frame " << n;
}

// FpsFromDecimal reduces the decimal to lowest terms. For example, "59.94" is 5994/100, which is
// 2997/50, and "12.500" is 12500/1000, which is 25/2.
TEST(AssumeFpsTest, DecimalTextIsAnExactFraction) {
    struct Case {
        const char* text;
        int64_t num, den;
    };
    for (const Case& c :
         {Case{"23.976", 2997, 125}, Case{"29.970", 2997, 100}, Case{"25.000", 25, 1},
          Case{"12.500", 25, 2}, Case{"59.94", 2997, 50}, Case{"30", 30, 1}}) {
        int64_t num = 0, den = 0;
        ASSERT_TRUE(fs::FpsFromDecimal(c.text, &num, &den)) << c.text;
        EXPECT_EQ(num, c.num) << c.text;
        EXPECT_EQ(den, c.den) << c.text;
    }
    // It returns false for empty or non-numeric text, for zero, for negative numbers, and for a
    // second point or a comma.
    for (const char* bad : {"", "abc", "0", "0.000", "-25", "1.2.3", "25,000"}) {
        int64_t num = 0, den = 0;
        EXPECT_FALSE(fs::FpsFromDecimal(bad, &num, &den)) << bad;
    }
}

// AssumeFPS(29.970) must set 2997/100 while the frame count and the audio format pass through
// unchanged.
TEST(AssumeFpsTest, KeepsFramesAndAudio) {
    OddTempDir dir;
    ClipSpec spec = Clip(320, 240, "25", 10);
    spec.sampleRate = 44100;
    spec.channels = 2;
    MakeClip(dir / "clip.avi", spec);
    WriteFile(dir / "Vid.avs", "v = AviSource(\"clip.avi\")\nv = v.AssumeFPS(29.970)\nv\n");
    ClipPtr clip = fs::LoadScript(dir / "Vid.avs");
    EXPECT_EQ(clip->Video().frameCount, 10);
    EXPECT_EQ(clip->Video().fpsNum, 2997);
    EXPECT_EQ(clip->Video().fpsDen, 100);
    EXPECT_TRUE(clip->Audio().present);
    EXPECT_EQ(clip->Audio().sampleRate, 44100);
    EXPECT_EQ(clip->Audio().channels, 2);
}

// Bad scripts and sources: a message that names the script's line and the reason.
struct ErrorCase {
    const char* script;  // CLIP stands for a good source, DIR for the test folder
    // Up to two texts that must each appear in the message; a null entry is skipped.
    const char* expected[2];
};

class ScriptErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ScriptErrorTest, NamesTheLineAndTheReason) {
    // Built once for all the cases and deleted by the atexit handler, which can use the static
    // pointer without a capture.
    static OddTempDir* dir = nullptr;
    if (!dir) {
        dir = new OddTempDir;  // shared by the cases, removed at exit
        std::atexit([] { delete dir; });
        // Makes a good clip, a text file named .avi, and an audio-only WAV, for the cannot-open
        // and no-video cases.
        MakeClip(*dir / "clip.avi", Clip(320, 240, "25", 3));
        WriteFile(*dir / "text.avi", "this is not a video\n");
        std::string out;
        ASSERT_EQ(RunTool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=0.2",
                           *dir / "sound.wav"},
                          &out),
                  0)
            << out;
    }
    // Every CLIP and DIR in the case's text is replaced by the good clip's path and the shared
    // folder.
    std::string text = GetParam().script;
    for (auto [key, value] :
         {std::pair<std::string, std::string>{"CLIP", *dir / "clip.avi"}, {"DIR", dir->Path()}})
        for (size_t p; (p = text.find(key)) != std::string::npos;)
            text.replace(p, key.size(), value);
    WriteFile(*dir / "Vid.avs", text);
    // Loading must throw FrameServerError; FAIL is reached only when it returns.
    try {
        fs::ClipPtr clip = fs::LoadScript(*dir / "Vid.avs");
        FAIL() << "no error for " << text;
    } catch (const fs::FrameServerError& e) {
        for (const char* part : GetParam().expected) {
            if (part) {
                EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptErrorTest,
    ::testing::Values(
        ErrorCase{"AviSource(\"DIR/missing.avi\")",
                  {"Vid.avs, line 1: AviSource: cannot open", "No such file"}},
        ErrorCase{"AviSource(\"DIR/text.avi\")",
                  {"Vid.avs, line 1: AviSource: cannot open", nullptr}},
        ErrorCase{"AviSource(\"DIR/sound.wav\")", {"Vid.avs, line 1:", "has no video track"}},
        ErrorCase{"v = AviSource(\"CLIP\")\r\nv.Crop(1,0,-2,0)", {"Vid.avs, line 2: Crop", "even"}},
        ErrorCase{"v = AviSource(\"CLIP\")\r\nv.Crop(0,0,-3,0)",
                  {"Vid.avs, line 2: Crop", "even size"}},
        ErrorCase{"v = AviSource(\"CLIP\")\r\nv.Crop(0,0,400,0)",
                  {"Vid.avs, line 2: Crop", "does not lie within"}},
        ErrorCase{"v = AviSource(\"CLIP\")\r\nv.Crop(0,0,-1,0,5)",
                  {"Vid.avs, line 2: Crop", "wrong number of arguments"}},
        ErrorCase{"v = AviSource(\"CLIP\")\r\nv.Spline64Resize(853,480)",
                  {"Vid.avs, line 2: Spline64Resize", "even"}},
        ErrorCase{"v = AviSource(\"CLIP\")\r\n# note\r\nv.AssumeFPS(0)",
                  {"Vid.avs, line 3: AssumeFPS", nullptr}},
        ErrorCase{"v = AviSource(\"CLIP\")\r\nFoo(v)",
                  {"Vid.avs, line 2:", "no function named 'Foo'"}},
        ErrorCase{"v = AviSource(\"CLIP\")\r\nw.Crop(0,0,0,0)", {"Vid.avs, line 2:", "'w'"}},
        ErrorCase{"v = AviSource(\"CLIP\")\r\nx = 4 / (2 - 2)",
                  {"Vid.avs, line 2:", "division by zero"}},
        ErrorCase{"v = AviSource(\"CLIP\")\r\nx = (v.Width > 2) ? 1",
                  {"Vid.avs, line 2:", "expected ':'"}},
        ErrorCase{"AviSource(\"CLIP)", {"Vid.avs, line 1:", "closing quote"}},
        ErrorCase{"Crop(0,0,0,0)", {"Vid.avs, line 1: Crop", "no clip"}},
        ErrorCase{"x = 1", {"Vid.avs:", "not a video clip"}},
        // Integer arithmetic stays in 64 bits or is an error.
        ErrorCase{"x = -9223372036854775807 - 1\r\ny = x / -1",
                  {"Vid.avs, line 2:", "beyond the integer range"}},
        ErrorCase{"x = 9223372036854775807\r\ny = x + 1",
                  {"Vid.avs, line 2:", "beyond the integer range"}},
        ErrorCase{"x = -9223372036854775807 - 2", {"Vid.avs, line 1:", "beyond the integer range"}},
        ErrorCase{"x = 4294967296 * 4294967296", {"Vid.avs, line 1:", "beyond the integer range"}},
        ErrorCase{"x = -9223372036854775807 - 1\r\ny = -x",
                  {"Vid.avs, line 2:", "beyond the integer range"}},
        ErrorCase{"x = 99999999999999999999", {"Vid.avs, line 1:", "too large"}},
        // Resize windows are finite and lie within the source.
        ErrorCase{"v = AviSource(\"CLIP\")\r\nv.Spline64Resize(320,240,0.0/0,0,0,0)",
                  {"Vid.avs, line 2: Spline64Resize", "not a finite number"}},
        ErrorCase{"v = AviSource(\"CLIP\")\r\nv.Spline64Resize(320,240,0,0,1.0/0,0)",
                  {"Vid.avs, line 2: Spline64Resize", "not a finite number"}},
        ErrorCase{"v = AviSource(\"CLIP\")\r\nv.Spline64Resize(320,240,0,0,100000000,0)",
                  {"Vid.avs, line 2: Spline64Resize", "does not lie within the 320x240 clip"}},
        ErrorCase{"v = AviSource(\"CLIP\")\r\nv.Spline64Resize(320,240,-10000000000,0,0,0)",
                  {"Vid.avs, line 2: Spline64Resize", "does not lie within"}},
        ErrorCase{"v = AviSource(\"CLIP\")\r\nv.Spline64Resize(320,240,0,10.5,0,236)",
                  {"Vid.avs, line 2: Spline64Resize", "does not lie within"}},
        ErrorCase{"v = AviSource(\"CLIP\")\r\nv.Spline64Resize(320,240,0,0,-400,0)",
                  {"Vid.avs, line 2: Spline64Resize", "window is empty"}},
        // Absurd sizes are refused before anything is made.
        ErrorCase{"v = AviSource(\"CLIP\")\r\nv.Spline64Resize(100000,100000)",
                  {"Vid.avs, line 2: Spline64Resize", "too large"}},
        ErrorCase{"v = AviSource(\"CLIP\")\r\nv.Crop(0,0,-320,0)",
                  {"Vid.avs, line 2: Crop", "does not lie within"}},
        ErrorCase{"v = AviSource(\"CLIP\")\r\nv.Crop(0,0,0,-240)",
                  {"Vid.avs, line 2: Crop", "does not lie within"}},
        ErrorCase{"", {"Vid.avs:", "not a video clip"}}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) {
        // The index alone names each case, since the script texts hold characters test names
        // cannot.
        return "case" + std::to_string(info.index);
    });

TEST(ScriptTest, LanguageFollowsTheUsualRules) {
    OddTempDir dir;
    MakeClip(dir / "clip.avi", Clip(320, 240, "25", 2));
    // Integer arithmetic truncates, % is the remainder, ?: picks, `last` is the last clip
    // expression, a bare function name works on last, and names ignore letter case.
    WriteFile(dir / "Vid.avs",
              "v = AviSource(\"clip.avi\")  # a comment\n"
              "v\n"
              "a = 7 / 2 * 100 + -7 % 4\n"
              "b = (a == 297) ? WIDTH : 0\n"
              "c = (a > 1000 || !(b >= 320)) ? 2 : 4\n"
              "g = v.Crop(c, c, -c, -c)\n"
              "g\n"
              "(g.Width > 1000) ? g.Crop(2,0,-2,0) : last\n");
    // a = 7/2·100 + (−7 % 4) = 300 − 3 = 297, so b = Width = 320 and c = 4. g crops 4 from each
    // side to 312x232, and the last line picks last, which is g.
    ClipPtr clip = fs::LoadScript(dir / "Vid.avs");
    EXPECT_EQ(clip->Video().width, 312);
    EXPECT_EQ(clip->Video().height, 232);
}

TEST(ScriptTest, OnlyTheNeededPartOfAConditionIsEvaluated) {
    OddTempDir dir;
    MakeClip(dir / "clip.avi", Clip(320, 240, "25", 2));
    // Each line computes its width through a part that would fail if it were evaluated: a
    // division by zero, a crop larger than the clip, an unknown name, a wrong type.
    WriteFile(dir / "Vid.avs",
              "v = AviSource(\"clip.avi\")\n"
              "a = (v.Width == 320) ? 0 : 100 / (v.Width - 320)\n"
              "b = (v.Width != 320) ? 100 / (v.Width - 320) : 8\n"
              "c = (v.Width == 320) ? ((a == 1) ? Nowhere(1) : 8) : v.Crop(0, 0, 999, 0)\n"
              "d = (v.Width == 320 || 1 / 0 == 1) ? 8 : 0\n"
              "e = (v.Width != 320 && \"x\" + 1 == 1) ? 0 : 8\n"
              "v.Crop(a, 0, -(b + c + d + e), 0)\n");
    // a = 0 and b, c, d, e = 8 each, none reaching its failing branch, so Crop removes 32 columns
    // on the right: 320 − 32 = 288.
    ClipPtr clip = fs::LoadScript(dir / "Vid.avs");
    EXPECT_EQ(clip->Video().width, 320 - 32);
    // What is not evaluated is still read: a syntax error there is an error.
    WriteFile(dir / "Bad.avs", "v = AviSource(\"clip.avi\")\nx = (v.Width == 320) ? 1 : (2 +\nv\n");
    // "(2 +" is left open on a branch that would never run, yet parsing still rejects the script.
    EXPECT_THROW(fs::LoadScript(dir / "Bad.avs"), fs::FrameServerError);
}

// Scripts that would take the stack, the memory or the time are refused with a message naming
// the line: deep nesting, long lines, long numbers, growing strings, huge files.
TEST(ScriptTest, HostileSizesAreRefusedWithTheLine) {
    auto repeat = [](const std::string& s, size_t n) {
        std::string out;
        out.reserve(s.size() * n);
        for (size_t i = 0; i < n; ++i)
            out += s;
        return out;
    };
    // Forty doublings of "ab" would need 2^41 bytes, so the evaluator must refuse before building
    // the string.
    std::string doubling = "s = \"ab\"\n";
    for (int i = 0; i < 40; ++i)
        doubling += "s = s + s\n";
    struct Case {
        std::string what, script, expected;
    };
    const std::vector<Case> cases = {
        {"5000 brackets", "x = " + repeat("(", 5000) + "1" + repeat(")", 5000),
         "line 1: the expression is nested more than"},
        {"5000 minus signs", "x = 1\ny = " + repeat("-", 5000) + "1",
         "line 2: the expression is nested more than"},
        {"5000 negations", "x = " + repeat("!", 5000) + "true",
         "line 1: the expression is nested more than"},
        {"1000 nested ?:", "x = " + repeat("true ? 1 : ", 1000) + "2",
         "line 1: the expression is nested more than"},
        {"nested calls", "x = " + repeat("Width(", 500) + repeat(")", 500),
         "line 1: the expression is nested more than"},
        {"a million minus signs", "x = " + repeat("-", 1000000) + "1",
         "line 1: the line is longer than"},
        {"100000 nested ?:", "x = " + repeat("true ? 1 : ", 100000) + "2",
         "the script is larger than"},
        {"a decimal of 300 digits", "\nx = " + repeat("9", 300) + ".5", "line 2: the number 9"},
        {"an integer of 300 digits", "x = " + repeat("1", 300), "is too long"},
        {"a string doubled 40 times", doubling, "a string would be longer than"},
        {"a script of 2 MB", "# " + repeat("x", 2 << 20) + "\n", "the script is larger than"},
    };
    for (const Case& c : cases) {
        try {
            // The text is evaluated directly and never written to a file; every case must fail
            // while it is read or evaluated.
            fs::EvaluateScript(c.script, "Vid.avs", "/nonexistent");
            ADD_FAILURE() << c.what << ": no error";
        } catch (const fs::FrameServerError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos)
                << c.what << ": " << e.what();
            // The message must also begin with the script's name, not only contain the reason.
            EXPECT_EQ(std::string(e.what()).rfind("Vid.avs", 0), 0u) << c.what << ": " << e.what();
        }
    }
    // Within the limits the same constructs work.
    OddTempDir dir;
    MakeClip(dir / "clip.avi", Clip(320, 240, "25", 2));
    // x is 8 inside 50 brackets, and 49 minus signs make y = −8. The remainder of −2^63 by −1 is
    // 0, accepted where the division is refused, so w = 4. Crop(8, 0, −8, −4) leaves 304x236.
    const std::string fine = "v = AviSource(\"clip.avi\")\nx = " + repeat("(", 50) + "8" +
                             repeat(")", 50) + "\ny = " + repeat("-", 49) + "8\n" +
                             "z = -9223372036854775807 - 1\nw = z % -1 + 4\n" +
                             "v.Crop(x, 0, y, -w)\n";
    WriteFile(dir / "Fine.avs", fine);
    ClipPtr clip = fs::LoadScript(dir / "Fine.avs");
    EXPECT_EQ(clip->Video().width, 320 - 16);
    EXPECT_EQ(clip->Video().height, 240 - 4);
    // The largest window that lies within the source, given by its right edge.
    WriteFile(dir / "Window.avs",
              "v = AviSource(\"clip.avi\")\nv.Spline64Resize(160,120,0.1,0.3,0,0)\n");
    // Starting 0.1 and 0.3 pixels in is accepted, unlike the error case whose window runs from row
    // 10.5 for 236 rows, past row 240.
    EXPECT_EQ(fs::LoadScript(dir / "Window.avs")->Video().width, 160);
}

// A source whose pictures change size part-way (two streams of different sizes joined) is
// refused at the frame that differs from the size the clip was opened with, in either order.
TEST(AviSourceTest, FramesOfAnotherSizeAreRefused) {
    OddTempDir dir;
    // Encodes every frame as a keyframe with no B-frames, so the joined stream can switch size at
    // any frame.
    for (const char* size : {"32x32", "48x32"}) {
        std::string out;
        ASSERT_EQ(RunTool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                           std::string("testsrc=rate=25:size=") + size, "-frames:v", "3",
                           "-pix_fmt", "yuv420p", dir / (std::string(size) + ".y4m")},
                          &out),
                  0)
            << out;
        ASSERT_EQ(RunTool({"x264", "--quiet", "--bframes", "0", "--keyint", "1", "-o",
                           dir / (std::string(size) + ".264"), dir / (std::string(size) + ".y4m")},
                          &out),
                  0)
            << out;
    }
    // Joins the raw streams in both orders and copies the result into AVI at 25 fps, so the size
    // changes at frame 3 either way.
    for (const auto& [first, second] :
         {std::pair<std::string, std::string>{"32x32", "48x32"}, {"48x32", "32x32"}}) {
        WriteFile(dir / "joined.264",
                  ReadFile(dir / (first + ".264")) + ReadFile(dir / (second + ".264")));
        std::string out;
        ASSERT_EQ(RunTool({"ffmpeg", "-v", "error", "-y", "-r", "25", "-i", dir / "joined.264",
                           "-c", "copy", dir / "joined.avi"},
                          &out),
                  0)
            << out;
        WriteFile(dir / "Vid.avs", "AviSource(\"joined.avi\")\n");
        // The error may come from LoadScript or from any GetFrame; ADD_FAILURE is reached only if
        // all of them succeed.
        try {
            ClipPtr clip = fs::LoadScript(dir / "Vid.avs");
            for (int64_t n = 0; n < clip->Video().frameCount; ++n) {
                FramePtr f = clip->GetFrame(n);
                ASSERT_EQ(f->width, clip->Video().width);
            }
            ADD_FAILURE() << first << " then " << second << ": no error";
        } catch (const fs::FrameServerError& e) {
            EXPECT_NE(std::string(e.what()).find("changes the picture size"), std::string::npos)
                << e.what();
        }
    }
}

}  // namespace
}  // namespace tv::test
