#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "frameserver/Damage.h"
#include "frameserver/Script.h"
#include "tests/frameserver/FrameTestSupport.h"
#include "tests/support/TestSupport.h"

namespace tv::test {
namespace {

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

// The whole sound of a source as the frame server serves it.
std::vector<int16_t> ServedSound(const TempDir& dir, const std::string& source) {
    WriteFile(dir / "Snd.avs", "AviSource(\"" + source + "\")\r\n");
    fs::ClipPtr clip = fs::LoadScript(dir / "Snd.avs");
    std::unique_ptr<fs::AudioReader> reader = clip->OpenAudio();
    std::vector<int16_t> out;
    std::vector<int16_t> buffer(4096 * clip->Audio().channels);
    while (int64_t n = reader->Read(buffer.data(), 4096))
        out.insert(out.end(), buffer.begin(), buffer.begin() + n * clip->Audio().channels);
    return out;
}

// Sound tracks in formats whose decoder refuses a frame of garbage: four seconds of a tone at
// 48 kHz in mono, one frame of it overwritten in the middle of the file.
struct SoundDamageCase {
    const char* codec;
    int frameSamples;  // of one coded frame
    // Frames after the damage until the decoder is back on the clean samples (mp3's bit
    // reservoir lets a frame borrow bits from the lost one).
    int recoveryFrames;
};

class SoundDamageTest : public ::testing::TestWithParam<SoundDamageCase> {};

TEST_P(SoundDamageTest, ADamagedPacketBecomesSilenceOfItsLengthAndTheRestStaysInPlace) {
    OddTempDir dir;
    ClipSpec spec;
    spec.seconds = 4;
    spec.audioCodec = GetParam().codec;
    ASSERT_TRUE(MakeClip(dir / "clean.avi", spec));
    std::filesystem::copy_file(dir / "clean.avi", dir / "c.avi");
    const int chunks = DamageAviChunks(dir / "c.avi", "wb", {});
    ASSERT_GT(chunks, 50);
    DamageAviChunks(dir / "c.avi", "wb", {chunks / 2});

    const std::vector<int16_t> clean = ServedSound(dir, dir / "clean.avi");
    std::vector<int16_t> damaged;
    ASSERT_NO_THROW(damaged = ServedSound(dir, dir / "c.avi"));
    // As long as before, so the sound after the damage keeps its place against the pictures.
    ASSERT_EQ(damaged.size(), clean.size());
    // Somewhere in the middle a frame's length of silence where the tone was...
    const int frame = GetParam().frameSamples;
    size_t silentFrom = 0, silent = 0, run = 0;
    for (size_t i = 0; i < damaged.size(); ++i) {
        run = damaged[i] == 0 ? run + 1 : 0;
        if (run > silent) {
            silent = run;
            silentFrom = i + 1 - run;
        }
    }
    EXPECT_GE(silent, static_cast<size_t>(frame) * 9 / 10);
    EXPECT_GT(silentFrom, clean.size() / 4);
    EXPECT_LT(silentFrom, clean.size() * 3 / 4);
    // ...and a few frames after it the decoder is back on the same samples as the clean file.
    const size_t resume = silentFrom + silent + GetParam().recoveryFrames * frame;
    size_t differ = 0;
    for (size_t i = resume; i < clean.size(); ++i)
        differ += std::abs(clean[i] - damaged[i]) > 2;
    EXPECT_EQ(differ, 0u) << "of " << clean.size() - resume << " samples after the damage";

    // The damage is noted as concealed, naming the file and the count.
    bool noted = false;
    for (const std::string& line : fs::ConcealedDamage())
        noted = noted || (line.find(dir / "c.avi") != std::string::npos &&
                          line.find("1 of " + std::to_string(chunks)) != std::string::npos &&
                          line.find("silence") != std::string::npos);
    EXPECT_TRUE(noted);
}

TEST_P(SoundDamageTest, MoreThanOnePercentOfDamagedPacketsFailsNamingTheDamage) {
    OddTempDir dir;
    ClipSpec spec;
    spec.seconds = 4;
    spec.audioCodec = GetParam().codec;
    ASSERT_TRUE(MakeClip(dir / "c.avi", spec));
    const int chunks = DamageAviChunks(dir / "c.avi", "wb", {});
    ASSERT_LT(chunks, 200);  // so one is allowed and two are too many
    DamageAviChunks(dir / "c.avi", "wb", {chunks / 3, 2 * chunks / 3});
    WriteFile(dir / "Snd.avs", "AviSource(\"" + dir / "c.avi" + "\")\r\n");
    const RunOutput run = RunCaptured({ToolsDir() + "wavi", dir / "Snd.avs", dir / "out.wav"});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.output.find("the audio track is damaged: 2 packets of " + std::to_string(chunks) +
                              " cannot be decoded"),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(Exists(dir / "out.wav"));
}

// A source cut while its sound is read fails the sound instead of ending it early: the reader
// holds the track to the length its header stated when the clip was opened.
TEST(SoundLengthTest, ASourceCutWhileItsSoundIsReadFails) {
    OddTempDir dir;
    ClipSpec spec;
    spec.seconds = 4;
    spec.audioCodec = "mp3";
    ASSERT_TRUE(MakeClip(dir / "c.avi", spec));
    WriteFile(dir / "Snd.avs", "AviSource(\"" + dir / "c.avi" + "\")\r\n");
    fs::ClipPtr clip = fs::LoadScript(dir / "Snd.avs");
    EXPECT_NEAR(static_cast<double>(clip->Audio().sampleCount) / 48000, 4.0, 0.05);
    std::filesystem::resize_file(dir / "c.avi", std::filesystem::file_size(dir / "c.avi") / 2);
    std::unique_ptr<fs::AudioReader> reader = clip->OpenAudio();
    std::vector<int16_t> buffer(4096);
    try {
        while (reader->Read(buffer.data(), 4096) > 0) {
        }
        ADD_FAILURE() << "the cut track was read to a silent end";
    } catch (const fs::FrameServerError& e) {
        EXPECT_NE(std::string(e.what()).find("the audio track ends early: after "),
                  std::string::npos)
            << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, SoundDamageTest,
                         ::testing::Values(SoundDamageCase{"ac3", 1536, 2},
                                           SoundDamageCase{"mp3", 1152, 4}),
                         [](const auto& info) { return std::string(info.param.codec); });

}  // namespace
}  // namespace tv::test
