// tools/libavisynth.so read by Debian's x264 itself (through tools/x264 and directly), and by
// the AviSynth C interface as a client sees it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>

#include "frameserver/Script.h"
#include "frameserver/Serve.h"
#include "frameserver/filters/Filters.h"
#include "job/Wmr.h"
#include "platform/AvsLibrary.h"
#include "platform/FileIo.h"
#include "tests/support/TestSupport.h"

namespace tv::test {
namespace {

std::string X264() {
    return ToolsDir() + "x264";
}

// Debian's x264 run by hand with our library found first, as tools/x264 starts it. This test
// program's sanitizer runtimes (when it has them) are preloaded, as the library built with them
// needs.
std::vector<std::string> DirectX264() {
    std::vector<std::string> argv{"env", "LD_LIBRARY_PATH=" + ToolsDir()};
    std::string preload;
    for (const char* symbol : {"__asan_init", "__ubsan_handle_add_overflow"}) {
        Dl_info info;
        void* address = ::dlsym(RTLD_DEFAULT, symbol);
        if (address && ::dladdr(address, &info) && info.dli_fname &&
            std::strstr(info.dli_fname, ".so"))
            preload += std::string(preload.empty() ? "" : " ") + info.dli_fname;
    }
    if (!preload.empty())
        argv.insert(argv.end(), {"LD_PRELOAD=" + preload, "ASAN_OPTIONS=detect_leaks=0"});
    argv.push_back("/usr/bin/x264");
    return argv;
}

// The decoded pictures of an H.264 stream with their times, one line each.
std::string FrameMd5(const std::string& stream) {
    std::string out;
    EXPECT_EQ(RunTool({"ffmpeg", "-v", "error", "-i", stream, "-f", "framemd5", "-"}, &out), 0)
        << out;
    return out;
}

// The picture lines of framemd5 output (the rest are comments starting with '#').
int64_t Pictures(const std::string& framemd5) {
    int64_t n = 0;
    size_t at = 0;
    while (at < framemd5.size()) {
        const size_t end = framemd5.find('\n', at);
        n += framemd5[at] != '#';
        at = end == std::string::npos ? framemd5.size() : end + 1;
    }
    return n;
}

// A function of the loaded library, looked up by its name as x264 does.
template <typename F>
F Function(const char* name) {
    void* handle =
        ::dlopen(AvsLibraryPath(ToolsDir()).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    EXPECT_NE(handle, nullptr);
    F f = handle ? reinterpret_cast<F>(::dlsym(handle, name)) : nullptr;
    if (handle)
        ::dlclose(handle);
    EXPECT_NE(f, nullptr) << name;
    return f;
}
#define AVS_FUNCTION(name) Function<decltype(&::name)>(#name)

struct SourceCase {
    const char* name;
    int width, height;
    const char* rate;      // as ffmpeg takes it
    const char* rateText;  // as the probe gives it
    int frames;
    bool sound;
};

struct ModeCase {
    ModeIndex mode;
    const char* name;
};

class JobScriptTest : public ::testing::TestWithParam<std::tuple<SourceCase, ModeCase>> {};

// Every script the job writes, read by x264 through the library, gives the very frames (and
// times) of the YUV4MPEG path the front used before: the clip served in this process, colours
// converted where the mode's options name them, into Debian's x264 as YUV4MPEG. Both encodings
// are lossless (--qp 0), so equal decoded pictures mean equal served pictures.
TEST_P(JobScriptTest, X264ReadsTheScriptThroughTheLibraryAsTheY4mPathServesIt) {
    const SourceCase& source = std::get<0>(GetParam());
    const ModeCase& mode = std::get<1>(GetParam());
    OddTempDir dir;
    ClipSpec spec;
    spec.width = source.width;
    spec.height = source.height;
    spec.rate = source.rate;
    spec.frames = source.frames;
    spec.sampleRate = source.sound ? 48000 : 0;
    if ((source.width | source.height) & 1)
        spec.codec = "rawvideo";  // mpeg4 takes even sizes only
    ASSERT_TRUE(MakeClip(dir / "clip.avi", spec));

    WorkModes wm;
    SetDefaults(wm);
    FillWM(wm, ModeTicks{true, true, true}, dir / "clip.avi", source.rateText);
    std::string script;
    for (const std::string& line : wm[mode.mode].Script)
        script += line + "\r\n";
    WriteFile(dir / "Vid.avs", script);

    // The mode's colour options (deluxe names BT.709), as the video stage passes them.
    std::vector<std::string> colourArgs;
    fs::ColourDescription wanted;
    if (mode.mode == kDeluxe) {
        colourArgs = {"--colormatrix", "bt709", "--colorprim", "bt709", "--transfer", "bt709"};
        wanted = fs::ColourDescription{1, 1, 1};
    }

    std::vector<std::string> ours{X264(), "--qp", "0", "--preset", "ultrafast"};
    ours.insert(ours.end(), colourArgs.begin(), colourArgs.end());
    ours.insert(ours.end(), {"-o", dir / "lib.264", dir / "Vid.avs"});
    std::string out;
    ASSERT_EQ(RunTool(ours, &out), 0) << out;

    // x264 itself read the script, knew its length and printed its percentage progress.
    fs::ClipPtr clip = fs::LoadScript(dir / "Vid.avs");
    const int64_t frames = clip->Video().frameCount;
    EXPECT_NE(out.find("avs [info]: " + std::to_string(clip->Video().width) + "x" +
                       std::to_string(clip->Video().height) + "p"),
              std::string::npos)
        << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex(R"(\[\d+\.\d%\] \d+/)" + std::to_string(frames) + " frames")))
        << out;
    EXPECT_NE(out.find("encoded " + std::to_string(frames) + " frames"), std::string::npos) << out;

    if (wanted.matrix != 2)
        clip = fs::ConvertColours(clip, wanted);
    {
        UniqueFd y4m(::open((dir / "ref.y4m").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ASSERT_TRUE(y4m);
        ASSERT_EQ(fs::ServeY4m(*clip, frames, y4m.Get()), fs::ServeResult::kDone);
    }
    std::vector<std::string> reference{"/usr/bin/x264", "--qp",      "0",  "--preset",
                                       "ultrafast",     "--demuxer", "y4m"};
    reference.insert(reference.end(), {"-o", dir / "ref.264", dir / "ref.y4m"});
    ASSERT_EQ(RunTool(reference, &out), 0) << out;

    const std::string lib = FrameMd5(dir / "lib.264");
    EXPECT_EQ(Pictures(lib), frames) << lib;
    EXPECT_EQ(lib, FrameMd5(dir / "ref.264"));
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, JobScriptTest,
    ::testing::Combine(
        ::testing::Values(SourceCase{"film", 320, 240, "24000/1001", "23.976", 7, true},
                          SourceCase{"ntsc", 352, 240, "30000/1001", "29.970", 7, true},
                          SourceCase{"pal", 326, 182, "25", "25.000", 6, true},
                          SourceCase{"odd", 321, 241, "25", "25.000", 5, true},
                          SourceCase{"fifty", 256, 144, "50", "50.000", 8, true},
                          SourceCase{"silent", 240, 180, "30000/1001", "29.970", 6, false}),
        ::testing::Values(ModeCase{kPreview, "preview"}, ModeCase{kStandard, "standard"},
                          ModeCase{kDeluxe, "deluxe"})),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// A script error reaches x264's own output as the script's message with its line.
TEST(AvsLibraryX264Test, AScriptErrorShowsInX264sOutputWithItsLine) {
    OddTempDir dir;
    WriteFile(dir / "Vid.avs", "v = 5\r\n\r\nv.Spline64Resize(16,16)\r\n");
    std::vector<std::string> argv = DirectX264();
    argv.insert(argv.end(), {"--preset", "ultrafast", "-o", dir / "v.264", dir / "Vid.avs"});
    std::string out;
    EXPECT_NE(RunTool(argv, &out), 0);
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(avs \[error\]: .*Vid\.avs, line 3: )")))
        << out;
}

// x264 asks the library's version first and reads a good script to its end.
TEST(AvsLibraryX264Test, X264ReadsAScriptByItself) {
    OddTempDir dir;
    ClipSpec spec;
    spec.frames = 9;
    spec.rate = "24000/1001";
    ASSERT_TRUE(MakeClip(dir / "clip.avi", spec));
    WriteFile(dir / "Vid.avs", "AviSource(\"" + dir / "clip.avi" + "\")\r\n");
    std::vector<std::string> argv = DirectX264();
    argv.insert(argv.end(), {"--log-level", "debug", "--preset", "ultrafast", "-o", dir / "v.264",
                             dir / "Vid.avs"});
    std::string out;
    ASSERT_EQ(RunTool(argv, &out), 0) << out;
    EXPECT_NE(out.find("using avisynth version 2.60"), std::string::npos) << out;
    EXPECT_NE(out.find("320x240p 0:0 @ 24000/1001 fps"), std::string::npos) << out;
    EXPECT_NE(out.find("encoded 9 frames"), std::string::npos) << out;
}

// A frame that cannot be made part-way: x264 stops early and would call that a success; the
// front keeps nothing and fails, naming the frame server's message.
TEST(AvsLibraryX264Test, AFrameFailingPartWayLeavesNoOutput) {
    OddTempDir dir;
    ClipSpec spec;
    spec.frames = 60;
    spec.gop = 1;
    ASSERT_TRUE(MakeClip(dir / "clip.avi", spec));
    const int chunks = DamageAviChunks(dir / "clip.avi", "dc", {});
    ASSERT_EQ(chunks, 60);
    DamageAviChunks(dir / "clip.avi", "dc", {30, 31, 32, 33});
    WriteFile(dir / "Vid.avs", "AviSource(\"" + dir / "clip.avi" + "\")\r\n");
    std::string out;
    EXPECT_NE(
        RunTool({X264(), "--preset", "ultrafast", "-o", dir / "v.264", dir / "Vid.avs"}, &out), 0);
    EXPECT_NE(out.find("the frame server failed"), std::string::npos) << out;
    EXPECT_FALSE(Exists(dir / "v.264"));
}

// The interface as a client sees it: version, values, clip and frame lifetimes.
class AvsInterfaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(lib_.Load(AvsLibraryPath(ToolsDir()), &error)) << error;
        env_ = lib_.create_script_environment(AVS_INTERFACE_25);
        ASSERT_NE(env_, nullptr);
        ASSERT_EQ(lib_.get_error(env_), nullptr);
    }
    void TearDown() override {
        if (env_)
            lib_.delete_script_environment(env_);
    }
    AVS_Value Import(const std::string& path) {
        AVS_Value name;
        name.type = 's';
        name.array_size = 0;
        name.d.string = path.c_str();
        return lib_.invoke(env_, "Import", name, nullptr);
    }
    // A clip made to spec in dir, read through the script "AviSource(clip)" + filters: the
    // clip handle (null, with a failure, when there is none).
    AVS_Clip* ImportClip(const OddTempDir& dir, const ClipSpec& spec,
                         const std::string& filters = "") {
        if (!MakeClip(dir / "clip.avi", spec)) {
            ADD_FAILURE() << "cannot make the clip";
            return nullptr;
        }
        WriteFile(dir / "Vid.avs", "AviSource(\"" + dir / "clip.avi" + "\")" + filters + "\r\n");
        AVS_Value v = Import(dir / "Vid.avs");
        AVS_Clip* clip = v.type == 'c' ? lib_.take_clip(v, env_) : nullptr;
        if (!clip)
            ADD_FAILURE() << "the script gives no clip";
        lib_.release_value(v);  // the clip keeps its own reference
        return clip;
    }
    AvsLibrary lib_;
    AVS_ScriptEnvironment* env_ = nullptr;
};

TEST_F(AvsInterfaceTest, FramesOutliveTheirClipAndErrorsNameTheLine) {
    OddTempDir dir;
    ClipSpec spec;
    spec.frames = 5;
    spec.width = 64;
    spec.height = 48;
    AVS_Clip* clip = ImportClip(dir, spec);
    ASSERT_NE(clip, nullptr);
    const AVS_VideoInfo* vi = lib_.get_video_info(clip);
    EXPECT_EQ(vi->width, 64);
    EXPECT_EQ(vi->height, 48);
    EXPECT_EQ(vi->num_frames, 5);
    EXPECT_EQ(vi->fps_numerator, 25u);
    EXPECT_EQ(vi->fps_denominator, 1u);
    EXPECT_EQ(vi->pixel_type, static_cast<int>(AVS_CS_YV12));
    EXPECT_TRUE(AVS_FUNCTION(avs_is_yv12)(vi));
    EXPECT_TRUE(AVS_FUNCTION(avs_is_420)(vi));
    EXPECT_FALSE(AVS_FUNCTION(avs_is_yv24)(vi) || AVS_FUNCTION(avs_is_y8)(vi) ||
                 AVS_FUNCTION(avs_is_rgb48)(vi) || AVS_FUNCTION(avs_is_yuv420p16)(vi) ||
                 AVS_FUNCTION(avs_is_y)(vi) || AVS_FUNCTION(avs_is_422)(vi));
    EXPECT_EQ(vi->audio_samples_per_second, 48000);
    EXPECT_EQ(vi->nchannels, 1);

    AVS_VideoFrame* frame = lib_.get_frame(clip, 4);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(lib_.clip_get_error(clip), nullptr);
    lib_.release_clip(clip);
    // The frame holds its picture after the clip is gone.
    EXPECT_EQ(AVS_FUNCTION(avs_get_row_size_p)(frame, AVS_PLANAR_Y), 64);
    EXPECT_EQ(AVS_FUNCTION(avs_get_height_p)(frame, AVS_PLANAR_U), 24);
    EXPECT_GE(AVS_FUNCTION(avs_get_pitch_p)(frame, AVS_PLANAR_V_ALIGNED), 32);
    const uint8_t* y = AVS_FUNCTION(avs_get_read_ptr_p)(frame, AVS_PLANAR_Y);
    ASSERT_NE(y, nullptr);
    int sum = 0;
    for (int i = 0; i < 64; ++i)
        sum += y[i];
    EXPECT_GT(sum, 0);
    lib_.release_video_frame(frame);

    WriteFile(dir / "Bad.avs", "\r\nv = AviSource(\"" + dir / "none.avi" + "\")\r\n");
    AVS_Value bad = Import(dir / "Bad.avs");
    ASSERT_EQ(bad.type, 'e');
    EXPECT_NE(std::string(bad.d.string).find("Bad.avs, line 2: AviSource: cannot open"),
              std::string::npos)
        << bad.d.string;
    lib_.release_value(bad);

    AVS_Value none;
    none.type = 'a';
    none.array_size = 0;
    none.d.array = nullptr;
    AVS_Value unknown = lib_.invoke(env_, "GetMTMode", none, nullptr);
    EXPECT_EQ(unknown.type, 'e');
    EXPECT_FALSE(lib_.function_exists(env_, "FFVideoSource"));
    EXPECT_TRUE(lib_.function_exists(env_, "versionnumber"));
}

// Frames in any order (the library reads ahead of an in-order client and starts over when one
// jumps) are the frames the script makes, and numbers outside the clip give its ends.
TEST_F(AvsInterfaceTest, FramesInAnyOrderAreTheScriptsFrames) {
    OddTempDir dir;
    ClipSpec spec;
    spec.frames = 9;
    spec.width = 96;
    spec.height = 64;
    AVS_Clip* clip = ImportClip(dir, spec, ".Crop(2,2,-2,-2)");
    ASSERT_NE(clip, nullptr);
    fs::ClipPtr reference = fs::LoadScript(dir / "Vid.avs");
    auto picture = [](const uint8_t* const planes[3], const int strides[3], int w, int h) {
        std::string bytes;
        for (int p = 0; p < 3; ++p) {
            const int pw = p ? (w + 1) / 2 : w, ph = p ? (h + 1) / 2 : h;
            for (int y = 0; y < ph; ++y)
                bytes.append(reinterpret_cast<const char*>(planes[p] + y * strides[p]),
                             static_cast<size_t>(pw));
        }
        return bytes;
    };
    const auto readPtr = AVS_FUNCTION(avs_get_read_ptr_p);
    const auto pitch = AVS_FUNCTION(avs_get_pitch_p);
    for (int n : {0, 1, 2, 6, 7, 3, 3, 4, 5, 8, -4, 20, 0}) {
        AVS_VideoFrame* frame = lib_.get_frame(clip, n);
        ASSERT_NE(frame, nullptr) << n;
        const int planes[3] = {AVS_PLANAR_Y, AVS_PLANAR_U, AVS_PLANAR_V};
        const uint8_t* data[3];
        int strides[3];
        for (int p = 0; p < 3; ++p) {
            data[p] = readPtr(frame, planes[p]);
            strides[p] = pitch(frame, planes[p]);
        }
        fs::FramePtr want = reference->GetFrame(std::clamp(n, 0, 8));
        EXPECT_EQ(picture(data, strides, 92, 60),
                  picture(want->data, want->stride, want->width, want->height))
            << n;
        lib_.release_video_frame(frame);
    }
    lib_.release_clip(clip);
}

// Audio by sample position, as AviSynth serves it: any start (a start behind the last read
// starts the reading over), silence past the end, and a length that is exact once the reading
// has met the end.
TEST_F(AvsInterfaceTest, AudioIsServedByPositionWithSilencePastTheEnd) {
    OddTempDir dir;
    ClipSpec spec;
    spec.frames = 10;
    spec.sampleRate = 44100;
    spec.channels = 2;
    AVS_Clip* clip = ImportClip(dir, spec);
    ASSERT_NE(clip, nullptr);
    const AVS_VideoInfo* vi = lib_.get_video_info(clip);
    ASSERT_EQ(vi->nchannels, 2);
    ASSERT_EQ(vi->sample_type, AVS_SAMPLE_INT16);
    // The length the source's header states (here more than there is, as ffmpeg wrote it).
    const int64_t stated = vi->num_audio_samples;
    // The same script's sound read to its end in this process.
    std::unique_ptr<fs::AudioReader> reader = fs::LoadScript(dir / "Vid.avs")->OpenAudio();
    std::vector<int16_t> chunk(4096 * 2);
    int64_t length = 0;
    for (int64_t n; (n = reader->Read(chunk.data(), 4096)) > 0;)
        length += n;
    ASSERT_GT(length, 10000);

    // The whole sound in one request, then parts of it in another order.
    const int64_t asked = std::max(stated, length) + 100;
    std::vector<int16_t> all(static_cast<size_t>(asked) * 2, 7);
    ASSERT_EQ(lib_.get_audio(clip, all.data(), 0, asked), 0);
    EXPECT_EQ(vi->num_audio_samples, length);  // exact once the end was met
    for (int64_t i = length * 2; i < asked * 2; ++i)
        ASSERT_EQ(all[static_cast<size_t>(i)], 0) << i;
    for (int64_t start : {int64_t{9000}, int64_t{100}, length - 300, int64_t{0}}) {
        std::vector<int16_t> part(1000 * 2);
        ASSERT_EQ(lib_.get_audio(clip, part.data(), start, 1000), 0);
        const int64_t real = std::min<int64_t>(1000, length - start);
        EXPECT_TRUE(std::equal(part.begin(), part.begin() + real * 2, all.begin() + start * 2))
            << start;
    }
    EXPECT_EQ(lib_.clip_get_error(clip), nullptr);
    EXPECT_NE(lib_.get_audio(clip, all.data(), -5, 10), 0);
    EXPECT_NE(lib_.clip_get_error(clip), nullptr);
    lib_.release_clip(clip);
}

TEST(AvsInterfaceVersionTest, ANewerInterfaceThanOursIsRefusedWithAMessage) {
    AvsLibrary lib;
    std::string error;
    ASSERT_TRUE(lib.Load(AvsLibraryPath(ToolsDir()), &error)) << error;
    AVS_ScriptEnvironment* env = lib.create_script_environment(99);
    ASSERT_NE(env, nullptr);
    ASSERT_NE(lib.get_error(env), nullptr);
    EXPECT_NE(std::string(lib.get_error(env)).find("up to version 6"), std::string::npos);
    lib.delete_script_environment(env);
}

}  // namespace
}  // namespace tv::test
