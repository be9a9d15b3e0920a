#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "frameserver/Script.h"
#include "tests/support/TestSupport.h"

namespace tv::test {
namespace {

// The three planes of a frame, row after row, without stride padding.
std::string Rows(const fs::Frame& f) {
    std::string out;
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < f.PlaneHeight(p); ++y)
            out.append(
                reinterpret_cast<const char*>(f.data[p]) + static_cast<ptrdiff_t>(y) * f.stride[p],
                f.PlaneWidth(p));
    return out;
}

void Ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
    std::string out;
    ASSERT_EQ(RunTool(args, &out), 0) << out;
}

// Sources whose frame count is not the number of pictures they hold: an AVI with dropped
// frames (empty chunks, written by ffmpeg for the gaps of a clip that lost every fifth frame)
// and a Matroska file named .avi whose sound runs on well past its video (so the file's
// duration promises 75 frames while it holds 30).
struct CountCase {
    const char* name;
    std::function<void(const TempDir&)> make;
    int64_t frames;
    // An AVI's chunk numbers place its pictures: a dropped frame shows the picture before.
    bool chunkNumbered;
};

// The chunk number of each picture of an AVI's video, as ffprobe reads them.
std::vector<int64_t> ChunkNumbers(const std::string& file) {
    std::string out;
    EXPECT_EQ(RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                       "packet=dts", "-of", "csv=p=0", file},
                      &out),
              0);
    std::vector<int64_t> numbers;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        if (end > at)
            numbers.push_back(std::stoll(out.substr(at, end - at)));
        at = end + 1;
    }
    return numbers;
}

class SourceFrameCountTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(SourceFrameCountTest, ServesTheSourcesFramesWithRepeatsForTheDroppedOnes) {
    OddTempDir dir;
    ASSERT_NO_FATAL_FAILURE(GetParam().make(dir));
    // ffmpeg's pictures, each once, placed on the frame numbers.
    Ffmpeg({"-i", dir / "c.avi", "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt",
            "yuv420p", dir / "pictures.yuv"});
    const std::string pictures = ReadFile(dir / "pictures.yuv");
    const size_t frameBytes = 320 * 240 * 3 / 2;
    const size_t count = pictures.size() / frameBytes;
    std::vector<int64_t> at(count);
    for (size_t i = 0; i < count; ++i)
        at[i] = static_cast<int64_t>(i);
    if (GetParam().chunkNumbered)
        at = ChunkNumbers(dir / "c.avi");
    ASSERT_EQ(at.size(), count);
    std::string ref;
    for (int64_t n = 0, i = 0; n < GetParam().frames; ++n) {
        while (i + 1 < static_cast<int64_t>(count) && at[i + 1] <= n)
            ++i;
        ref += pictures.substr(i * frameBytes, frameBytes);
    }

    WriteFile(dir / "Vid.avs", "AviSource(\"" + dir / "c.avi" + "\")\r\n");
    fs::ClipPtr clip = fs::LoadScript(dir / "Vid.avs");
    ASSERT_EQ(clip->Video().frameCount, GetParam().frames);
    for (int64_t n = 0; n < GetParam().frames; ++n)
        ASSERT_TRUE(Rows(*clip->GetFrame(n)) == ref.substr(n * frameBytes, frameBytes))
            << "frame " << n;
    if (GetParam().chunkNumbered) {
        // The dropped frames are there, and repeat the picture before.
        ASSERT_EQ(count, 50u);
        EXPECT_EQ(Rows(*clip->GetFrame(2)), Rows(*clip->GetFrame(1)));
    }
    // Read again from the middle and backwards: seeking lands on the same frames.
    for (int64_t n : {GetParam().frames - 1, int64_t{12}, int64_t{2}, int64_t{7}})
        ASSERT_TRUE(Rows(*clip->GetFrame(n)) == ref.substr(n * frameBytes, frameBytes))
            << "frame " << n << " after a seek";
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SourceFrameCountTest,
    ::testing::Values(CountCase{"aviWithDroppedFrames",
                                [](const TempDir& d) {
                                    Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                                            "-frames:v", "50", "-vf",
                                            "select='not(eq(mod(n\\,5)\\,2))'", "-fps_mode", "vfr",
                                            "-c:v", "mpeg4", "-q:v", "3", "-g", "12", d / "c.avi"});
                                },
                                62, true},
                      CountCase{"matroskaNamedAvi",
                                [](const TempDir& d) {
                                    Ffmpeg({"-f", "lavfi", "-i",
                                            "testsrc2=size=320x240:rate=25:d=1.2", "-f", "lavfi",
                                            "-i", "sine=d=3", "-c:v", "mpeg4", "-q:v", "3", "-c:a",
                                            "pcm_s16le", "-f", "matroska", d / "c.avi"});
                                },
                                30, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tv::test
