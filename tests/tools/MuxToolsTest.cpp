// Our neroAacEnc and MP4Box, run as programs on streams made by the real x264 and ffmpeg and read
// back with ffprobe and mediainfo.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using tv::test::ReadFile;
using tv::test::WriteFile;

// Wraps s in single quotes for sh and writes each ' as '\'' (close the quote, add an escaped
// quote, reopen it), so it's becomes 'it'\''s'.
std::string Q(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

struct Result {
    int rc = -1;
    std::string out;
    std::string err;
};

// Runs a shell command line; stdout and stderr are captured separately.
Result Sh(const std::string& cmd) {
    // The counter keeps each stderr file name unique within this process; the pid keeps it apart
    // from other processes.
    static int n = 0;
    std::string errFile =
        fs::temp_directory_path() /
        ("tv-muxtest-err-" + std::to_string(getpid()) + "-" + std::to_string(n++));
    Result r;
    // The command runs in a subshell, so the 2> redirection applies to a whole pipeline and not
    // only to its last program.
    FILE* p = popen(("(" + cmd + ") 2>" + Q(errFile)).c_str(), "r");
    if (!p) {
        return r;
    }
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0) {
        r.out.append(buf, got);
    }
    int status = pclose(p);
    // rc stays -1 when the shell was ended by a signal.
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = ReadFile(errFile);
    fs::remove(errFile);
    return r;
}

std::string Trim(std::string s) {
    // Only trailing newlines, carriage returns and spaces are removed; leading ones stay.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

std::string Tool(const std::string& name) {
    return tv::test::ToolsDir() + name;
}

// One ffprobe value: -show_entries SECTION=KEY of the selected stream (or the format).
std::string Probe(const std::string& file, const std::string& entries,
                  const std::string& select = "") {
    // nw=1:nk=1 prints bare values one per line, so several matching streams give several lines
    // joined by \n.
    std::string cmd = "ffprobe -v error " + (select.empty() ? "" : "-select_streams " + select) +
                      " -show_entries " + entries + " -of default=nw=1:nk=1 " + Q(file);
    return Trim(Sh(cmd).out);
}

// The decoded pictures' hashes, in presentation order.
std::string VideoHashes(const std::string& file) {
    // framemd5 lines starting with # are headers; the sixth comma-separated field is each
    // picture's hash.
    Result r = Sh("ffmpeg -v error -i " + Q(file) +
                  " -map 0:v:0 -f framemd5 - | grep -v '^#' | awk -F, '{print $6}'");
    return r.out;
}

// Every packet of every stream (timestamps, sizes, hashes): equal when the content is equal.
std::string PacketHashes(const std::string& file) {
    // -c copy hashes the packets as stored, without decoding them.
    return Sh("ffmpeg -v error -i " + Q(file) + " -map 0 -c copy -f framemd5 - | grep -v '^#'").out;
}

std::string MediaInfo(const std::string& file, const std::string& inform) {
    return Trim(Sh("mediainfo " + Q("--Inform=" + inform) + " " + Q(file)).out);
}

// Names in a folder that look like leftovers of an interrupted write.
std::vector<std::string> PartFiles(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        // A name containing ".part-" counts as a leftover of an interrupted write.
        if (e.path().filename().string().find(".part-") != std::string::npos) {
            found.push_back(e.path().string());
        }
    }
    return found;
}

struct Rate {
    const char* name;
    const char* ffmpegRate;
};
void PrintTo(const Rate& r, std::ostream* os) {
    *os << r.ffmpegRate;
}
// name is used in file names; ffmpegRate is both the rate the source is made at and the
// r_frame_rate ffprobe must report.
const Rate kRates[] = {
    {"23976", "24000/1001"}, {"25", "25/1"}, {"29970", "30000/1001"}, {"60", "60/1"}};
// 48 frames are two full groups of pictures at the --keyint 24 used below.
constexpr int kFrames = 48;

class MuxTools : public testing::Test {
  protected:
    // gtest calls this once per suite that uses the fixture (MuxTools, MuxRates, AacEncode), each
    // time into a fresh folder, because TearDownTestSuite removes it.
    static void SetUpTestSuite() {
        tmp_ = std::make_unique<tv::test::TempDir>("tv-muxtools-");
        dir_ = tmp_->Path();
        ASSERT_TRUE(fs::is_directory(dir_));
        for (const Rate& r : kRates) {
            std::string y4m = dir_ + "/" + r.name + ".y4m";
            ASSERT_EQ(Sh("ffmpeg -v error -f lavfi -i mandelbrot=size=160x96:rate=" +
                         std::string(r.ffmpegRate) + " -frames:v " + std::to_string(kFrames) +
                         " -pix_fmt yuv420p " + Q(y4m))
                          .rc,
                      0);
            // Up to 16 B-frames with an adaptive pyramid make decode order differ from display
            // order, so a muxer that loses that order shows up in the hashes.
            ASSERT_EQ(Sh("x264 --quiet --bframes 16 --b-adapt 2 --b-pyramid normal --keyint 24 "
                         "-o " +
                         Q(Stream(r.name)) + " " + Q(y4m))
                          .rc,
                      0);
        }
        // Two seconds of music-like sound (pink noise and a tone), 48 kHz stereo.
        ASSERT_EQ(Sh("ffmpeg -v error -f lavfi -i anoisesrc=color=pink:sample_rate=48000:"
                     "amplitude=0.3 -f lavfi -i sine=f=440:sample_rate=48000 -filter_complex "
                     "amerge=inputs=2 -t 2 -c:a pcm_s16le " +
                     Q(dir_ + "/sound.wav"))
                      .rc,
                  0);
        // The AAC file the job tests add is made by the project's own encoder, reading the WAV
        // from standard input.
        ASSERT_EQ(Sh(Q(Tool("neroAacEnc")) + " -ignorelength -br 128000 -if - -of " +
                     Q(dir_ + "/sound.m4a") + " < " + Q(dir_ + "/sound.wav"))
                      .rc,
                  0);
    }
    static void TearDownTestSuite() { tmp_.reset(); }

    static std::string Stream(const std::string& rate) { return dir_ + "/" + rate + ".264"; }
    static std::string P(const std::string& name) { return dir_ + "/" + name; }
    static Result Mp4Box(const std::string& args) { return Sh(Q(Tool("MP4Box")) + " " + args); }

    // Static, so every test of a suite reads the same source files; each test writes outputs under
    // its own names.
    static std::unique_ptr<tv::test::TempDir> tmp_;
    static std::string dir_;
};
std::unique_ptr<tv::test::TempDir> MuxTools::tmp_;
std::string MuxTools::dir_;

class MuxRates : public MuxTools, public testing::WithParamInterface<Rate> {};

TEST_P(MuxRates, KeepsTheExactRateFrameCountAndPictureOrder) {
    const Rate& rate = GetParam();
    std::string out = P(std::string("rate-") + rate.name + ".mp4");
    // -add takes the raw stream and -new writes a fresh MP4.
    Result r = Mp4Box("-add " + Q(Stream(rate.name)) + " -new " + Q(out));
    ASSERT_EQ(r.rc, 0) << r.err;
    // Success must leave standard error empty.
    EXPECT_EQ(r.err, "");
    std::string expected = std::string(rate.ffmpegRate);
    // The rate must come back as the exact fraction, e.g. 30000/1001 and not a rounded 29.97.
    EXPECT_EQ(Probe(out, "stream=r_frame_rate", "v:0"), expected);
    EXPECT_EQ(Probe(out, "stream=avg_frame_rate", "v:0"), expected);
    EXPECT_EQ(Probe(out, "stream=nb_frames", "v:0"), std::to_string(kFrames));
    EXPECT_EQ(Probe(out, "stream=start_time", "v:0"), "0.000000");
    // The stream really has B-frames, and the MP4 decodes to the same pictures in the same order.
    EXPECT_NE(Sh("ffprobe -v error -show_entries frame=pict_type -of csv=p=0 " +
                 Q(Stream(rate.name)) + " | grep -c B")
                  .out,
              "0\n");
    std::string raw = VideoHashes(Stream(rate.name));
    // One hash line per picture, so the count must equal kFrames.
    EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), kFrames);
    EXPECT_EQ(VideoHashes(out), raw);
    // Players and analysers accept it without complaint.
    EXPECT_EQ(Sh("ffprobe -v warning -show_streams " + Q(out) + " >/dev/null").err, "");
    EXPECT_EQ(MediaInfo(out, "Video;%FrameRate_Mode%"), "CFR");
}

INSTANTIATE_TEST_SUITE_P(Rates, MuxRates, testing::ValuesIn(kRates),
                         [](const auto& info) { return std::string("fps") + info.param.name; });

TEST_F(MuxTools, JobSequenceMakesATaggedMp4WithVideoAndAudio) {
    std::string out = P("job.mp4");
    // The job makes a video-only file first, then remakes it with the audio, then tags it in
    // place.
    Result r1 = Mp4Box("-add " + Q(Stream("23976")) + " -new " + Q(out));
    ASSERT_EQ(r1.rc, 0) << r1.err;
    EXPECT_EQ(Probe(out, "stream=codec_type"), "video");
    Result r2 =
        Mp4Box("-add " + Q(Stream("23976")) + " -add " + Q(P("sound.m4a")) + " -new " + Q(out));
    ASSERT_EQ(r2.rc, 0) << r2.err;
    EXPECT_EQ(Probe(out, "stream=codec_type"), "video\naudio");
    std::string beforeTags = PacketHashes(out);
    std::string artist = "Someone \"quoted\" \xd0\x81\xd0\xb6: x";  // Cyrillic Yo and Zhe
    std::string title = "Title\\with: colon";
    // In -itags a backslash and a colon inside a value are each escaped with a backslash, so
    // "Title\with: colon" is passed as "Title\\with\: colon".
    std::string escapedTitle = "Title\\\\with\\: colon";
    std::string escapedArtist = "Someone \"quoted\" \xd0\x81\xd0\xb6\\: x";
    // -name 1=... sets the handler name of track 1, the video, which ffprobe reports as
    // handler_name.
    Result r3 = Mp4Box(
        "-itags " +
        Q("artist=" + escapedArtist + ":name=" + escapedTitle + ":tool=Tessavel GUI 3.6_deluxe") +
        " -name " + Q("1=Tessavel 3.6") + " " + Q(out));
    ASSERT_EQ(r3.rc, 0) << r3.err;

    EXPECT_EQ(Probe(out, "format_tags=artist"), artist);
    EXPECT_EQ(Probe(out, "format_tags=title"), title);
    EXPECT_EQ(Probe(out, "format_tags=encoder"), "Tessavel GUI 3.6_deluxe");
    EXPECT_EQ(Probe(out, "stream_tags=handler_name", "v:0"), "Tessavel 3.6");
    EXPECT_EQ(MediaInfo(out, "General;%Performer%"), artist);
    EXPECT_EQ(MediaInfo(out, "General;%Title%"), title);
    EXPECT_EQ(MediaInfo(out, "General;%Encoded_Application%"), "Tessavel GUI 3.6_deluxe");
    EXPECT_EQ(MediaInfo(out, "Video;%Title%"), "Tessavel 3.6");
    // Tagging changes no sample and no timestamp; both tracks start together at zero.
    EXPECT_EQ(PacketHashes(out), beforeTags);
    EXPECT_EQ(Probe(out, "stream=start_time"), "0.000000\n0.000000");
    EXPECT_EQ(VideoHashes(out), VideoHashes(Stream("23976")));
    // Tagging in place must leave no .part- file behind.
    EXPECT_TRUE(PartFiles(dir_).empty());
    // Tagging again replaces the tags.
    ASSERT_EQ(Mp4Box("-itags artist=Other " + Q(out)).rc, 0);
    EXPECT_EQ(Probe(out, "format_tags=artist"), "Other");
    // Only the key given is replaced; the title set earlier stays.
    EXPECT_EQ(Probe(out, "format_tags=title"), title);
}

TEST_F(MuxTools, WithoutAudioRunOnesFileStaysAndIsTagged) {
    std::string out = P("noaudio.mp4");
    ASSERT_EQ(Mp4Box("-add " + Q(Stream("25")) + " -new " + Q(out)).rc, 0);
    std::string runOne = ReadFile(out);
    Result r2 =
        Mp4Box("-add " + Q(Stream("25")) + " -add " + Q(P("missing-Snd.m4a")) + " -new " + Q(out));
    // The run with a missing audio file fails, names the file, and leaves the first run's file
    // byte for byte as it was.
    EXPECT_NE(r2.rc, 0);
    EXPECT_NE(r2.err.find("missing-Snd.m4a"), std::string::npos) << r2.err;
    EXPECT_EQ(ReadFile(out), runOne);
    Result r3 = Mp4Box("-itags " + Q("artist=A:name=B:tool=Tessavel GUI 3.6_preview") + " -name " +
                       Q("1=Tessavel 3.6") + " " + Q(out));
    ASSERT_EQ(r3.rc, 0) << r3.err;
    EXPECT_EQ(Probe(out, "stream=codec_type"), "video");
    EXPECT_EQ(Probe(out, "format_tags=artist"), "A");
    EXPECT_EQ(Probe(out, "stream_tags=handler_name", "v:0"), "Tessavel 3.6");
    EXPECT_EQ(VideoHashes(out), VideoHashes(Stream("25")));
}

TEST_F(MuxTools, AFileAloneIsCheckedAndLeftUnchanged) {
    std::string out = P("alone.mp4");
    ASSERT_EQ(Mp4Box("-add " + Q(Stream("60")) + " -new " + Q(out)).rc, 0);
    std::string before = ReadFile(out);
    // Given only a file name, the tool checks the MP4 and leaves it untouched.
    Result r = Mp4Box(Q(out));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(ReadFile(out), before);
    // A raw stream, or a missing file, given alone is refused.
    EXPECT_NE(Mp4Box(Q(Stream("60"))).rc, 0);
    EXPECT_NE(Mp4Box(Q(P("does-not-exist.mp4"))).rc, 0);
}

// Each bad input: a message, a non-zero exit, the earlier output untouched, no partial file.
TEST_F(MuxTools, BadInputsLeaveTheEarlierFileIntact) {
    std::string out = P("keep.mp4");
    ASSERT_EQ(Mp4Box("-add " + Q(Stream("25")) + " -new " + Q(out)).rc, 0);
    const std::string earlier = ReadFile(out);

    WriteFile(P("text.264"), "this is not video\n");
    WriteFile(P("empty.264"), "");
    std::string raw = ReadFile(Stream("25"));
    // The stream is cut at 60% of its size, inside its pictures; the first 40 bytes hold only the
    // start of the stream.
    WriteFile(P("cut.264"), raw.substr(0, raw.size() * 6 / 10));
    WriteFile(P("header-only.264"), raw.substr(0, 40));
    // An MP4 holding only video, given where the audio is expected.
    ASSERT_EQ(Mp4Box("-add " + Q(Stream("25")) + " -new " + Q(P("videoonly.mp4"))).rc, 0);

    struct Case {
        const char* what;
        std::string args;
    };
    const Case cases[] = {
        {"missing input", "-add " + Q(P("nothing.264")) + " -new " + Q(out)},
        {"text file", "-add " + Q(P("text.264")) + " -new " + Q(out)},
        {"empty file", "-add " + Q(P("empty.264")) + " -new " + Q(out)},
        {"truncated stream", "-add " + Q(P("cut.264")) + " -new " + Q(out)},
        {"parameter sets only", "-add " + Q(P("header-only.264")) + " -new " + Q(out)},
        {"m4a without audio",
         "-add " + Q(Stream("25")) + " -add " + Q(P("videoonly.mp4")) + " -new " + Q(out)},
        {"wav given as audio",
         "-add " + Q(Stream("25")) + " -add " + Q(P("sound.wav")) + " -new " + Q(out)},
        {"unknown tag", "-itags colour=red " + Q(out)},
        {"no such track", "-name " + Q("3=x") + " " + Q(out)},
        {"tagging a raw stream", "-itags artist=x " + Q(Stream("25"))},
        {"unknown option", "-frobnicate " + Q(out)},
    };
    for (const Case& c : cases) {
        Result r = Mp4Box(c.args);
        EXPECT_NE(r.rc, 0) << c.what;
        EXPECT_NE(r.err.find("MP4Box: "), std::string::npos) << c.what << ": " << r.err;
        // Each refusal must leave keep.mp4 exactly as the first run wrote it.
        EXPECT_EQ(ReadFile(out), earlier) << c.what;
        EXPECT_TRUE(PartFiles(dir_).empty()) << c.what;
    }
    // An output name that is a folder, or inside a file, is refused before any work.
    fs::create_directory(P("folder.mp4"));
    // A folder named like the output, and a path through a regular file, must both fail.
    EXPECT_NE(Mp4Box("-add " + Q(Stream("25")) + " -new " + Q(P("folder.mp4"))).rc, 0);
    EXPECT_NE(Mp4Box("-add " + Q(Stream("25")) + " -new " + Q(P("text.264/x.mp4"))).rc, 0);
    EXPECT_TRUE(PartFiles(dir_).empty());
}

// A raw stream cut anywhere (here every 13 bytes of a small B-pyramid stream) is either
// refused or, when the cut falls between pictures, gives an MP4 whose every picture decodes.
// A cut inside the last picture's slice header, past the fields that picture order needs, was
// once taken for a whole picture.
TEST_F(MuxTools, AStreamCutAnywhereIsRefusedOrWhole) {
    const std::string y4m = P("small.y4m"), raw = P("small.264");
    ASSERT_EQ(Sh("ffmpeg -v error -f lavfi -i mandelbrot=size=32x32:rate=25 -frames:v 8 "
                 "-pix_fmt yuv420p " +
                 Q(y4m))
                  .rc,
              0);
    ASSERT_EQ(
        Sh("x264 --quiet --bframes 3 --b-adapt 2 --b-pyramid normal -o " + Q(raw) + " " + Q(y4m))
            .rc,
        0);
    const std::string whole = ReadFile(raw);
    int accepted = 0;
    // Cuts fall every 13 bytes, and the last step is clamped so the whole stream is tried too. For
    // 1000 bytes the cuts are 13, 26, ... 988 and then 1000; the next, 1013, ends the loop.
    for (size_t cut = 13; cut < whole.size() + 13; cut += 13) {
        cut = std::min(cut, whole.size());
        const std::string in = P("cut-at.264"), out = P("cut-at.mp4");
        WriteFile(in, whole.substr(0, cut));
        // The previous cut's MP4 is removed, so the existence check below applies to this run
        // alone.
        fs::remove(out);
        Result r = Mp4Box("-add " + Q(in) + " -new " + Q(out));
        if (r.rc != 0) {
            EXPECT_NE(r.err.find("MP4Box: "), std::string::npos) << cut << ": " << r.err;
            EXPECT_FALSE(fs::exists(out)) << cut;
            continue;
        }
        ++accepted;
        Result decode = Sh("ffmpeg -v error -i " + Q(out) + " -f null -");
        EXPECT_EQ(decode.err, "") << "cut at " << cut << " of " << whole.size();
        // The frame count the MP4 states must equal the number of frames ffprobe actually reads.
        EXPECT_EQ(Probe(out, "stream=nb_frames", "v:0"),
                  Trim(Sh("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                          "stream=nb_read_frames -of csv=p=0 " +
                          Q(out))
                           .out))
            << "cut at " << cut;
    }
    EXPECT_GT(accepted, 0);  // the whole stream, at least
    EXPECT_TRUE(PartFiles(dir_).empty());
}

// A parameter set too large for the 16-bit length of the MP4's decoder configuration is
// refused instead of being written with a wrapped length.
TEST_F(MuxTools, AParameterSetTooLargeForTheMp4IsRefused) {
    std::string raw = ReadFile(Stream("25"));
    const size_t sps = raw.find(std::string("\0\0\1\x67", 4));
    ASSERT_NE(sps, std::string::npos);
    // The next start code marks where the SPS ends, and the padding is inserted there.
    const size_t next = raw.find(std::string("\0\0\1", 3), sps + 4);
    ASSERT_NE(next, std::string::npos);
    // Bytes after the SPS's own fields are not read: the set still parses, it is only large.
    raw.insert(next, std::string(70000, '\x80'));
    WriteFile(P("big-sps.264"), raw);
    const std::string out = P("big-sps.mp4");
    Result r = Mp4Box("-add " + Q(P("big-sps.264")) + " -new " + Q(out));
    EXPECT_NE(r.rc, 0);
    // The 70000 inserted bytes plus the SPS's own few bytes give a stated size that begins with
    // 70.
    EXPECT_NE(r.err.find("parameter set of 70"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
}

// expectedBitrate is the bit rate ffprobe must report, within 10%.
struct AacCase {
    const char* name;
    int rate;
    int channels;
    const char* pcm;     // ffmpeg's PCM codec for the WAV
    const char* option;  // -br BITS or -q Q
    int expectedBitrate;
};

void PrintTo(const AacCase& c, std::ostream* os) {
    *os << c.name;
}

class AacEncode : public MuxTools, public testing::WithParamInterface<AacCase> {};

// A WAV written to a pipe: both length fields unknown (0xFFFFFFFF).
std::string StreamingWav(std::string wav) {
    // The RIFF length at offset 4 and the length right after "data" are both overwritten.
    size_t data = wav.find("data");
    wav.replace(4, 4, "\xff\xff\xff\xff");
    wav.replace(data + 4, 4, "\xff\xff\xff\xff");
    return wav;
}

TEST_P(AacEncode, KeepsRateChannelsDurationAndBitrate) {
    const AacCase& c = GetParam();
    std::string wav = P(std::string("in-") + c.name + ".wav");
    std::string m4a = P(std::string("out-") + c.name + ".m4a");
    // pan builds the channel layout: for mono the two inputs are summed, for stereo each goes to
    // its own channel, and for six channels the pair is repeated three times.
    ASSERT_EQ(Sh("ffmpeg -v error -f lavfi -i anoisesrc=color=pink:amplitude=0.3:sample_rate=" +
                 std::to_string(c.rate) +
                 " -f lavfi -i sine=f=440:sample_rate=" + std::to_string(c.rate) +
                 " -filter_complex \"[0][1]amerge=inputs=2,pan=" + std::to_string(c.channels) +
                 "c|" + (c.channels == 1 ? "c0=c0+c1" : "c0=c0|c1=c1") +
                 (c.channels == 6 ? "|c2=c0|c3=c1|c4=c0|c5=c1" : "") + "\" -t 3 -c:a " + c.pcm +
                 " " + Q(wav))
                  .rc,
              0);
    // The WAV is rewritten with unknown lengths and fed through cat, so the encoder must read to
    // the end of a pipe (-ignorelength).
    WriteFile(wav, StreamingWav(ReadFile(wav)));
    Result r = Sh("cat " + Q(wav) + " | " + Q(Tool("neroAacEnc")) + " -ignorelength " + c.option +
                  " -if - -of " + Q(m4a));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(Probe(m4a, "stream=codec_name,profile", "a:0"), "aac\nLC");
    EXPECT_EQ(Probe(m4a, "stream=sample_rate", "a:0"), std::to_string(c.rate));
    EXPECT_EQ(Probe(m4a, "stream=channels", "a:0"), std::to_string(c.channels));
    double duration = std::stod(Probe(m4a, "stream=duration", "a:0"));
    // The duration may differ from 3 s by one AAC frame of 1024 samples: about 0.0213 s at 48 kHz.
    EXPECT_NEAR(duration, 3.0, 1024.0 / c.rate);
    double bitrate = std::stod(Probe(m4a, "stream=bit_rate", "a:0"));
    // Within 10% of the target, e.g. 133120 ± 13312 bits per second.
    EXPECT_NEAR(bitrate, c.expectedBitrate, c.expectedBitrate * 0.10);
    EXPECT_EQ(Sh("ffprobe -v warning -show_streams " + Q(m4a) + " >/dev/null").err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Formats, AacEncode,
    testing::Values(AacCase{"s16_stereo_br", 48000, 2, "pcm_s16le", "-br 133120", 133120},
                    AacCase{"s24_mono_br", 44100, 1, "pcm_s24le", "-br 51200", 51200},
                    AacCase{"f32_stereo_q08", 48000, 2, "pcm_f32le", "-q 0.8", 224000},
                    AacCase{"s32_51_br", 48000, 6, "pcm_s32le", "-br 384000", 384000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MuxTools, AacEncoderRefusesBadInputAndKeepsTheEarlierFile) {
    std::string out = P("keep.m4a");
    ASSERT_EQ(Sh(Q(Tool("neroAacEnc")) + " -ignorelength -br 64000 -if " + Q(P("sound.wav")) +
                 " -of " + Q(out))
                  .rc,
              0);
    const std::string earlier = ReadFile(out);
    std::string wav = ReadFile(P("sound.wav"));
    // Cutting right after "data" and its length field leaves a header with no samples.
    WriteFile(P("header-only.wav"), StreamingWav(wav.substr(0, wav.find("data") + 8)));
    // 20 bytes end inside the format header.
    WriteFile(P("cut-header.wav"), wav.substr(0, 20));
    WriteFile(P("text.wav"), "RIFF? no, just text\n");
    // A tag chunk that claims 889 MB: found by fuzzing, it used to be zeroed in memory first.
    std::string huge = wav.substr(0, 36) + "LIST" + std::string("\x1a\x00\x00\x00", 4) +
                       "INFOISFT" + std::string("\x0e\x00\x00\x35", 4) + "avf";
    WriteFile(P("huge-tag.wav"), huge);
    std::string nero = Q(Tool("neroAacEnc"));
    struct Case {
        const char* what;
        std::string cmd;
    };
    const Case cases[] = {
        {"missing input",
         nero + " -ignorelength -br 64000 -if " + Q(P("none.wav")) + " -of " + Q(out)},
        {"no samples", "cat " + Q(P("header-only.wav")) + " | " + nero +
                           " -ignorelength -q 0.8 -if - -of " + Q(out)},
        {"cut header", "cat " + Q(P("cut-header.wav")) + " | " + nero +
                           " -ignorelength -q 0.8 -if - -of " + Q(out)},
        {"not a wav", nero + " -ignorelength -q 0.8 -if " + Q(P("text.wav")) + " -of " + Q(out)},
        {"huge tag chunk",
         nero + " -ignorelength -q 0.8 -if " + Q(P("huge-tag.wav")) + " -of " + Q(out)},
        {"empty stdin", nero + " -ignorelength -q 0.8 -if - -of " + Q(out) + " < /dev/null"},
        // A writer that stopped half-way: the header states more than comes.
        {"stream cut before its stated length", "head -c 20000 " + Q(P("sound.wav")) + " | " +
                                                    nero + " -ignorelength -q 0.8 -if - -of " +
                                                    Q(out)},
        {"quality out of range", nero + " -q 1.5 -if " + Q(P("sound.wav")) + " -of " + Q(out)},
        {"bitrate not a number", nero + " -br fast -if " + Q(P("sound.wav")) + " -of " + Q(out)},
        {"no output", nero + " -q 0.5 -if " + Q(P("sound.wav"))},
    };
    // Each case must fail with a message starting "neroAacEnc: ", leave keep.m4a as it was, and
    // leave no .part- file.
    for (const Case& c : cases) {
        Result r = Sh(c.cmd);
        EXPECT_NE(r.rc, 0) << c.what;
        EXPECT_NE(r.err.find("neroAacEnc: "), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(ReadFile(out), earlier) << c.what;
        EXPECT_TRUE(PartFiles(dir_).empty()) << c.what;
    }
}

}  // namespace
