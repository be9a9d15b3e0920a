/*
 * Runs the x264 front and the wavi tool as child processes against scripts in folders with awkward
 * names, and checks what they leave behind. Each test makes a clip with MakeClip, writes an .avs
 * script over it, runs the tool through RunTool or Process, then checks the output with ffprobe or
 * by reading the WAV header bytes. Failure cases check the exit code, the message on the tool's
 * output and that no output file, finished or partial, remains.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>

#include "platform/Process.h"
#include "tests/support/TestSupport.h"

namespace tv::test {
namespace {

std::string X264() {
    return ToolsDir() + "x264";
}
std::string Wavi() {
    return ToolsDir() + "wavi";
}

// Frame count and size of a raw H.264 stream, as ffprobe counts them.
std::string Probe(const std::string& file) {
    std::string out;
    // The exit code is not checked: a failed probe returns a string that simply fails the
    // comparison.
    RunTool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
             "stream=width,height,nb_read_frames", "-of", "csv=p=0", file},
            &out);
    return out;
}

class X264FrontTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ClipSpec spec;
        spec.frames = 12;
        spec.rate = "30000/1001";
        MakeClip(dir_ / "clip.avi", spec);
        // The tests expect this script to serve 160x120 pictures, 12 of them, at 29.970 fps.
        WriteFile(dir_ / "Vid.avs", "v = AviSource(\"" + dir_ / "clip.avi" +
                                        "\")\r\nv = v.AssumeFPS(29.970)\r\nv\r\n"
                                        "v.Spline64Resize(160,120)\r\n");
    }
    OddTempDir dir_;
};

TEST_F(X264FrontTest, EncodesEveryFrameAndShowsPercentProgress) {
    std::string out;
    ASSERT_EQ(RunTool({X264(), "--preset", "ultrafast", "-o", dir_ / "video.264", dir_ / "Vid.avs"},
                      &out),
              0)
        << out;
    // Matches a progress line such as "[41.7%] 5/12 frames".
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[\d+\.\d%\] \d+/12 frames)"))) << out;
    // The assumed 29.970 fps is expected to be reported as the fraction 2997/100.
    EXPECT_NE(out.find("2997/100 fps"), std::string::npos) << out;
    EXPECT_EQ(Probe(dir_ / "video.264"), "160,120,12\n");
    EXPECT_FALSE(Exists(dir_ / "video.part.264"));
}

// x264 reads its input anywhere among the options; so does the front.
TEST_F(X264FrontTest, TheScriptMayStandBeforeOrAmongTheOptions) {
    const std::string script = dir_ / "Vid.avs", out264 = dir_ / "v.264";
    const std::vector<std::vector<std::string>> orders = {
        {X264(), script, "--preset", "ultrafast", "-o", out264},
        {X264(), "--preset", "ultrafast", script, "--output", out264},
    };
    for (const std::vector<std::string>& argv : orders) {
        std::string out;
        ASSERT_EQ(RunTool(argv, &out), 0) << out;
        EXPECT_EQ(Probe(out264), "160,120,12\n") << out;
        // Removed after each order so the next Probe cannot pass on the previous run's file.
        std::filesystem::remove(out264);
    }
}

TEST_F(X264FrontTest, TheProbeCommandEncodesOneFrame) {
    std::string out;
    ASSERT_EQ(RunTool({X264(), "--frames", "1", "--preset", "ultrafast", "--no-psy", "-o",
                       dir_ / "raw.264", dir_ / "Vid.avs"},
                      &out),
              0)
        << out;
    EXPECT_EQ(Probe(dir_ / "raw.264"), "160,120,1\n");
}

TEST_F(X264FrontTest, LargerFramesThanTheClipIsCutToTheClip) {
    std::string out;
    // The "=" form of the option is used here, and the count above the clip's 12 frames must be
    // cut down to 12.
    ASSERT_EQ(RunTool({X264(), "--frames=500", "--preset", "ultrafast", "-o", dir_ / "v.264",
                       dir_ / "Vid.avs"},
                      &out),
              0)
        << out;
    EXPECT_EQ(Probe(dir_ / "v.264"), "160,120,12\n");
}

TEST_F(X264FrontTest, X264sFailureComesBackAndLeavesNoOutput) {
    std::string out;
    int code = RunTool({X264(), "--no-such-option", "-o", dir_ / "v.264", dir_ / "Vid.avs"}, &out);
    EXPECT_NE(code, 0);
    std::string direct;
    // The front must pass on the exit code x264 itself gives for the same bad option.
    EXPECT_EQ(
        RunTool({"/usr/bin/x264", "--no-such-option", "-o", dir_ / "v.264", "in.y4m"}, &direct),
        code);
    EXPECT_FALSE(Exists(dir_ / "v.264"));
    EXPECT_FALSE(Exists(dir_ / "v.part.264"));
}

TEST(X264PassThroughTest, OtherInputsGoToX264Unchanged) {
    std::string ours, theirs;
    // Without a script argument the front's output must match x264's byte for byte.
    EXPECT_EQ(RunTool({X264(), "--version"}, &ours), 0);
    EXPECT_EQ(RunTool({"/usr/bin/x264", "--version"}, &theirs), 0);
    EXPECT_EQ(ours, theirs);
}

// Bad sources and scripts: a clear message, a non-zero exit, no output under the expected name.
struct BadCase {
    const char* name;
    // Takes the case's folder; nothing is written for the missingScript case.
    std::function<void(const TempDir&)> make;  // writes Vid.avs (and its source)
    const char* message;
};

class X264BadInputTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(X264BadInputTest, FailsClearlyWithoutOutput) {
    OddTempDir dir;
    GetParam().make(dir);
    std::string out;
    int code =
        RunTool({X264(), "--preset", "ultrafast", "-o", dir / "video.264", dir / "Vid.avs"}, &out);
    EXPECT_NE(code, 0) << out;
    EXPECT_NE(out.find(GetParam().message), std::string::npos) << out;
    EXPECT_FALSE(Exists(dir / "video.264"));
    EXPECT_FALSE(Exists(dir / "video.part.264"));
}

void Script(const TempDir& dir, const std::string& source) {
    WriteFile(dir / "Vid.avs", "AviSource(\"" + source + "\")\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, X264BadInputTest,
    ::testing::Values(BadCase{"missing", [](const TempDir& d) { Script(d, d / "none.avi"); },
                              "AviSource: cannot open"},
                      BadCase{"notVideo",
                              [](const TempDir& d) {
                                  // 5000 bytes of one letter, not a readable container.
                                  WriteFile(d / "x.avi", std::string(5000, 'x'));
                                  Script(d, d / "x.avi");
                              },
                              "AviSource: cannot open"},
                      BadCase{"truncated",
                              [](const TempDir& d) {
                                  ClipSpec s;
                                  s.frames = 60;
                                  MakeClip(d / "c.avi", s);
                                  std::string all = ReadFile(d / "c.avi");
                                  // Keeps only the first 60% of the bytes, so fewer pictures
                                  // remain than the 60 the header states.
                                  WriteFile(d / "c.avi", all.substr(0, all.size() * 6 / 10));
                                  Script(d, d / "c.avi");
                              },
                              "its header promises 60 frames"},
                      BadCase{"zeroFrames",
                              [](const TempDir& d) {
                                  std::string out;
                                  // ffmpeg's exit code is not checked; the script only needs
                                  // whatever z.avi results.
                                  RunTool(
                                      {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                       "testsrc", "-frames:v", "0", "-c:v", "mpeg4", d / "z.avi"},
                                      &out);
                                  Script(d, d / "z.avi");
                              },
                              "no frames"},
                      BadCase{"oddSize",
                              [](const TempDir& d) {
                                  ClipSpec s;
                                  s.width = 321;
                                  s.height = 241;
                                  // rawvideo is used because MakeClip scales it as bgr24, which
                                  // allows the odd 321x241 size.
                                  s.codec = "rawvideo";
                                  s.frames = 2;
                                  MakeClip(d / "c.avi", s);
                                  Script(d, d / "c.avi");
                              },
                              "needs an even width and height"},
                      BadCase{"scriptError",
                              [](const TempDir& d) {
                                  WriteFile(d / "Vid.avs", "\r\nNoSuchFilter(1)\r\n");
                              },
                              "Vid.avs, line 2: there is no function named 'NoSuchFilter'"},
                      BadCase{"missingScript", [](const TempDir&) {}, "cannot open the script"}),
    [](const auto& info) { return std::string(info.param.name); });

// wavi: every sample of the source, at its rate and channel count, and silence after a track
// that ends before the pictures.
struct WavCase {
    int rate, channels;
};

class WaviTest : public ::testing::TestWithParam<WavCase> {};

uint32_t Le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    // Copies the bytes in host order, which matches the WAV file's little-endian fields on a
    // little-endian machine.
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

uint16_t Le16(const std::string& s, size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, s.data() + at, 2);
    return v;
}

TEST_P(WaviTest, ServesEverySampleAtTheSourcesRateAndChannels) {
    OddTempDir dir;
    ClipSpec spec;
    spec.frames = 25;
    spec.sampleRate = GetParam().rate;
    spec.channels = GetParam().channels;
    MakeClip(dir / "clip.avi", spec);
    WriteFile(dir / "Vid.avs",
              "v = AviSource(\"" + dir / "clip.avi" +
                  "\")\r\nv = v.AssumeFPS(23.976)\r\nv\r\nv.Spline64Resize(160,120)\r\n");
    std::string expected;
    ASSERT_EQ(
        RunTool({"ffmpeg", "-v", "error", "-i", dir / "clip.avi", "-f", "s16le", dir / "ref.raw"},
                &expected),
        0)
        << expected;
    expected = ReadFile(dir / "ref.raw");
    ASSERT_GT(expected.size(), 1000u);
    // 25 pictures at 23.976 fps last longer than the sound made for 25 at 25 fps.
    const size_t pictures = (25ull * 1001 * GetParam().rate + 12000) / 24000;
    ASSERT_GT(pictures * 2 * GetParam().channels, expected.size());
    // Pads the reference with zero bytes, two per sample per channel, up to the served length.
    expected.resize(pictures * 2 * GetParam().channels, '\0');

    // To a pipe (standard output): the header states the length that follows.
    std::string err;
    // Passing the paths as $0..$2 avoids quoting the odd folder name in the shell text; piping
    // through cat makes wavi's standard output a pipe it cannot seek back on, so its header must
    // carry the final length from the start.
    ASSERT_EQ(RunTool({"/bin/sh", "-c", "\"$0\" \"$1\" - | cat > \"$2\"", Wavi(), dir / "Vid.avs",
                       dir / "out.wav"},
                      &err),
              0)
        << err;
    const std::string wav = ReadFile(dir / "out.wav");
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    const uint32_t fmtSize = Le32(wav, 16);
    EXPECT_EQ(Le16(wav, 22), GetParam().channels);
    EXPECT_EQ(Le32(wav, 24), static_cast<uint32_t>(GetParam().rate));
    EXPECT_EQ(Le16(wav, 34), 16);
    // "RIFF", the RIFF size, "WAVE", "fmt " and the fmt size take 20 bytes, then come fmtSize
    // bytes of format, then the data chunk.
    const size_t data = 20 + fmtSize;
    EXPECT_EQ(wav.substr(data, 4), "data");
    EXPECT_EQ(Le32(wav, data + 4), expected.size());
    EXPECT_TRUE(wav.compare(data + 8, std::string::npos, expected) == 0)
        << "got " << wav.size() - data - 8 << " bytes of samples, expected " << expected.size();

    // To a file: the same samples with the true sizes.
    ASSERT_EQ(RunTool({Wavi(), dir / "Vid.avs", dir / "file.wav"}, &err), 0) << err;
    const std::string file = ReadFile(dir / "file.wav");
    EXPECT_EQ(Le32(file, data + 4), expected.size());
    // The RIFF size counts everything after its own 8-byte header.
    EXPECT_EQ(Le32(file, 4), file.size() - 8);
    EXPECT_EQ(file.substr(data + 8), expected);
}

INSTANTIATE_TEST_SUITE_P(Formats, WaviTest,
                         ::testing::Values(WavCase{48000, 1}, WavCase{44100, 2}, WavCase{22050, 6}),
                         [](const auto& info) {
                             // Yields names such as "48000Hz_1ch".
                             return std::to_string(info.param.rate) + "Hz_" +
                                    std::to_string(info.param.channels) + "ch";
                         });

TEST(WaviErrorTest, NoAudioTrackWritesNothing) {
    OddTempDir dir;
    ClipSpec spec;
    // A sample rate of 0 makes MakeClip add no tone, so the clip has no sound.
    spec.sampleRate = 0;
    MakeClip(dir / "clip.avi", spec);
    WriteFile(dir / "Vid.avs", "AviSource(\"" + dir / "clip.avi" + "\")\r\n");
    std::string err;
    // Standard output goes to out.wav, which must stay empty: the failure comes before any header
    // is written.
    EXPECT_NE(RunTool({Wavi(), dir / "Vid.avs", "-"}, nullptr, dir / "out.wav"), 0);
    EXPECT_EQ(ReadFile(dir / "out.wav"), "");
    EXPECT_NE(RunTool({Wavi(), dir / "Vid.avs", "-"}, &err), 0);
    EXPECT_NE(err.find("has no audio track"), std::string::npos) << err;
    EXPECT_NE(RunTool({Wavi(), dir / "Vid.avs", dir / "a.wav"}, &err), 0);
    EXPECT_FALSE(Exists(dir / "a.wav"));
    // Neither the final name nor a ".part" name may remain after the failure.
    EXPECT_FALSE(Exists(dir / "a.wav.part"));
}

TEST(WaviErrorTest, ScriptErrorWritesNothing) {
    OddTempDir dir;
    WriteFile(dir / "Vid.avs", "AviSource(\"" + dir / "none.avi" + "\")\r\n");
    std::string err;
    EXPECT_NE(RunTool({Wavi(), dir / "Vid.avs", "-"}, nullptr, dir / "out.wav"), 0);
    EXPECT_EQ(ReadFile(dir / "out.wav"), "");
    EXPECT_NE(RunTool({Wavi(), dir / "Vid.avs", "-"}, &err), 0);
    EXPECT_NE(err.find("Vid.avs, line 1: AviSource: cannot open"), std::string::npos) << err;
}

}  // namespace
}  // namespace tv::test

namespace tv::test {
namespace {

// A crash is named on the front's standard error: one of the front itself (which reads the
// script for its description), or one inside x264, where the frame server serves the frames
// through the library (here a SIGSEGV sent while x264 encodes). No output is left behind.
TEST(X264CrashTest, ACrashIsNamedAndLeavesNoOutput) {
    // The first pass signals the front's own process, the second the x264 process it starts.
    for (const bool inEncoder : {false, true}) {
        SCOPED_TRACE(inEncoder ? "inside x264" : "in the front");
        OddTempDir dir;
        ClipSpec spec;
        spec.frames = 400;
        MakeClip(dir / "clip.avi", spec);
        WriteFile(dir / "Vid.avs", "AviSource(\"" + dir / "clip.avi" + "\")\r\n");
        ProcessOptions options;
        options.captureOutput = true;
        options.niceness = 0;
        Process front;
        ASSERT_TRUE(front.Start(
            {X264(), "--preset", "slower", "-o", dir / "video.264", dir / "Vid.avs"}, options));
        std::string out;
        char buffer[4096];
        ssize_t n;
        // Reads until the first progress mark, so the signal arrives while encoding is under way.
        while (out.find("%]") == std::string::npos && (n = front.Read(buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<size_t>(n));
        ASSERT_NE(out.find("%]"), std::string::npos) << out;
        pid_t target = front.Pid();
        if (inEncoder) {
            // Lists the child PIDs of the front's main thread; atol takes the first, expected to
            // be x264, which the cmdline check confirms.
            const std::string children =
                ReadFile("/proc/" + std::to_string(front.Pid()) + "/task/" +
                         std::to_string(front.Pid()) + "/children");
            target = static_cast<pid_t>(std::atol(children.c_str()));
            ASSERT_GT(target, 0) << children;
            EXPECT_NE(
                ReadFile("/proc/" + std::to_string(target) + "/cmdline").find("/usr/bin/x264"),
                std::string::npos);
        }
        ASSERT_EQ(::kill(target, SIGSEGV), 0);
        // Drains the remaining output until the pipe closes, so the crash message is collected
        // before waiting.
        while ((n = front.Read(buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<size_t>(n));
        front.Wait();
        EXPECT_NE(front.ExitCode(), 0);
        EXPECT_NE(out.find("avs [error]: " + dir / "Vid.avs" +
                           ": the frame server crashed (signal 11, Segmentation fault)"),
                  std::string::npos)
            << out;
        EXPECT_FALSE(Exists(dir / "video.264"));
        if (inEncoder) {
            // Only a crash inside x264 must give exit code 128 + 11, the shell convention for a
            // signal death.
            EXPECT_EQ(front.ExitCode(), 128 + SIGSEGV);
            std::vector<std::string> left;
            for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
                left.push_back(entry.path().filename().string());
            std::sort(left.begin(), left.end());
            // Only the script and the source may remain: no finished or partial output.
            EXPECT_EQ(left, (std::vector<std::string>{"Vid.avs", "clip.avi"}));
        }
    }
}

}  // namespace
}  // namespace tv::test

namespace tv::test {
namespace {

// A sound track wavi cannot decode (PCM whose format tag no decoder knows) fails with its
// format named, never as "no audio track": only a clip without sound makes a silent MP4. The
// video of such a clip still serves.
TEST(WaviErrorTest, AnUndecodableAudioTrackFailsNamingItsFormat) {
    OddTempDir dir;
    ClipSpec spec;
    spec.frames = 5;
    MakeClip(dir / "clip.avi", spec);
    std::string avi = ReadFile(dir / "clip.avi");
    const size_t auds = avi.find("auds");
    ASSERT_NE(auds, std::string::npos);
    const size_t strf = avi.find("strf", auds);
    ASSERT_NE(strf, std::string::npos);
    // strf's 8-byte chunk header is followed by the format tag, which must be 1 (PCM) before it is
    // overwritten.
    ASSERT_EQ(Le16(avi, strf + 8), 1);  // WAVE_FORMAT_PCM
    avi[strf + 8] = 0x77;
    avi[strf + 9] = 0x77;
    WriteFile(dir / "clip.avi", avi);
    WriteFile(dir / "Vid.avs", "AviSource(\"" + dir / "clip.avi" + "\")\r\n");
    std::string err;
    EXPECT_NE(RunTool({Wavi(), dir / "Vid.avs", "-"}, &err), 0);
    EXPECT_NE(err.find("the audio track cannot be decoded: unknown format (tag 0x7777)"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("no audio"), std::string::npos) << err;
    // The same clip's video must still encode, since only its sound is unreadable.
    EXPECT_EQ(
        RunTool({X264(), "--preset", "ultrafast", "-o", dir / "v.264", dir / "Vid.avs"}, &err), 0)
        << err;
}

}  // namespace
}  // namespace tv::test
