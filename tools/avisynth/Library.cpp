// libavisynth.so: our frame server behind the AviSynth C interface, so that programs written
// for AviSynth (Debian's x264 with its `avs` demuxer, tools/wavi) read Tessavel's scripts
// themselves. A session (environment) offers "Import" (a script's clip), "VersionNumber" and
// "VersionString"; a clip serves 8-bit 4:2:0 video (YV12) and 16-bit audio.
//
// Lifetimes: a clip value ('c') and every AVS_Clip hold their own reference to the clip, given
// back by avs_release_value and avs_release_clip; a frame holds its picture until
// avs_release_video_frame, also after the clip and the environment are gone. Strings and error
// texts the library returns live as long as their environment. Calls on one clip are
// serialized, so a client may read frames on one thread and release them on another. Frames
// are made ahead of a client that reads them in order, on a thread of the clip's own.

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frameserver/Damage.h"
#include "frameserver/Script.h"
#include "frameserver/Worker.h"
#include "frameserver/filters/Filters.h"
#include "platform/AvsInterface.h"
#include "tessavel_version.h"

#define AVS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// What "VersionNumber" answers: the AviSynth release whose C interface (and script language
// subset) we offer.
constexpr float kVersionNumber = 2.60f;
constexpr const char* kVersionString = "Tessavel frame server " TESSAVEL_VERSION " (AviSynth 2.60)";
constexpr int kInterfaceVersion = AVS_INTERFACE_26;

// Audio is read from its start through one sequential reader; a request behind the reader
// starts it over.
struct AudioCursor {
    std::unique_ptr<tv::fs::AudioReader> reader;
    int64_t next = 0;  // index of pending[pendingAt] (per channel)
    std::vector<int16_t> pending;
    int64_t pendingCount = 0;  // samples (per channel) in pending
    int64_t pendingAt = 0;
    bool ended = false;
};

struct ClipState {
    tv::fs::ClipPtr clip;
    AVS_VideoInfo vi = {};
    std::mutex lock;  // one call at a time on the clip
    AudioCursor audio;

    // Frames are made on a thread of their own, up to kAhead ahead of a client that reads them
    // in order (as x264 does), each in the slot of its number modulo kAhead. A client that
    // jumps starts the reading ahead over from the frame it asked for.
    static constexpr int64_t kAhead = 3;
    tv::fs::FramePtr slots[kAhead];
    tv::fs::Worker::Ticket tickets[kAhead] = {};
    int64_t expected = -1;                  // the frame an in-order client asks for next
    int64_t posted = 0;                     // the next frame to make ahead
    std::unique_ptr<tv::fs::Worker> ahead;  // last: its jobs use the members above

    void Post(int64_t n) {
        // Two words, small enough for std::function to hold without allocating.
        tickets[n % kAhead] = ahead->Post([this, n] { slots[n % kAhead] = clip->GetFrame(n); });
    }

    // Ends the reading ahead (the frame being made is finished first).
    void StopAhead() {
        ahead.reset();
        for (tv::fs::FramePtr& f : slots)
            f.reset();
        expected = -1;
    }

    tv::fs::FramePtr Frame(int64_t n) {
        if (!ahead || n != expected) {
            StopAhead();
            ahead = std::make_unique<tv::fs::Worker>(kAhead);
            for (posted = n; posted < vi.num_frames && posted < n + kAhead; ++posted)
                Post(posted);
        }
        try {
            ahead->Wait(tickets[n % kAhead]);  // rethrows when frame n failed
        } catch (...) {
            StopAhead();
            throw;
        }
        tv::fs::FramePtr frame = std::move(slots[n % kAhead]);
        expected = n + 1;
        if (posted < vi.num_frames)
            Post(posted++);
        return frame;
    }
};
using ClipStatePtr = std::shared_ptr<ClipState>;

bool SameName(const char* a, const char* b) {
    return a && b && ::strcasecmp(a, b) == 0;
}

// The arguments of an invoke: one value, or the elements of an array value.
std::vector<AVS_Value> Arguments(const AVS_Value& args) {
    if (args.type == 'a') {
        std::vector<AVS_Value> out;
        for (int i = 0; i < args.array_size && args.d.array; ++i)
            out.push_back(args.d.array[i]);
        return out;
    }
    if (args.type == 'v' || args.type == 0)
        return {};
    return {args};
}

AVS_Value Void() {
    AVS_Value v;
    v.type = 'v';
    v.array_size = 0;
    v.d.longlong = 0;
    return v;
}

// The colours a client asked for through kAvsColoursVariable; false when unset, throws when
// it cannot be read.
bool RequestedColours(tv::fs::ColourDescription* wanted) {
    const char* text = ::getenv(kAvsColoursVariable);
    if (!text || !*text)
        return false;
    int codes[3];
    char tail = 0;
    if (::sscanf(text, "%d,%d,%d%c", &codes[0], &codes[1], &codes[2], &tail) != 3 ||
        std::any_of(codes, codes + 3, [](int c) { return c < 0 || c > 255; }))
        throw tv::fs::FrameServerError(std::string(kAvsColoursVariable) + " is '" + text +
                                       "', not MATRIX,PRIMARIES,TRANSFER");
    wanted->matrix = codes[0];
    wanted->primaries = codes[1];
    wanted->transfer = codes[2];
    return codes[0] != 2 || codes[1] != 2 || codes[2] != 2;
}

AVS_VideoInfo InfoOf(const tv::fs::Clip& clip) {
    const tv::fs::VideoInfo& v = clip.Video();
    const tv::fs::AudioInfo& a = clip.Audio();
    if (v.frameCount > INT_MAX || v.fpsNum <= 0 || v.fpsDen <= 0 || v.fpsNum > UINT_MAX ||
        v.fpsDen > UINT_MAX)
        throw tv::fs::FrameServerError(
            "the clip's length or frame rate is out of range (" + std::to_string(v.frameCount) +
            " frames at " + std::to_string(v.fpsNum) + "/" + std::to_string(v.fpsDen) + " fps)");
    AVS_VideoInfo vi = {};
    vi.width = v.width;
    vi.height = v.height;
    vi.fps_numerator = static_cast<unsigned>(v.fpsNum);
    vi.fps_denominator = static_cast<unsigned>(v.fpsDen);
    vi.num_frames = static_cast<int>(v.frameCount);
    vi.pixel_type = static_cast<int>(AVS_CS_YV12);
    if (a.present) {
        vi.audio_samples_per_second = a.sampleRate;
        vi.sample_type = AVS_SAMPLE_INT16;
        vi.num_audio_samples = std::max<int64_t>(a.sampleCount, 0);
        vi.nchannels = a.channels;
        if (a.channelMask != 0 && a.channelMask < (1u << 18))
            vi.image_type = AVS_IT_HAS_CHANNELMASK | static_cast<int>(a.channelMask << 4);
    }
    return vi;
}

// Fills out with count samples from start; beyond the end of the sound, silence. Once the
// reader meets the true end, vi.num_audio_samples becomes exact; when a request reaches the
// stated length while the sound goes on, the length grows by what is read ahead.
void ReadAudio(ClipState& s, int16_t* out, int64_t start, int64_t count) {
    AudioCursor& c = s.audio;
    const int channels = std::max(s.vi.nchannels, 1);
    constexpr int64_t kChunk = 8192;
    if (!c.reader || start < c.next) {
        s.StopAhead();  // opening the sound is one of the clip's calls, like making a frame
        c = AudioCursor{};
        c.reader = s.clip->OpenAudio();
        c.pending.resize(static_cast<size_t>(kChunk) * channels);
    }
    auto fill = [&] {
        c.pendingAt = 0;
        c.pendingCount = c.ended ? 0 : c.reader->Read(c.pending.data(), kChunk);
        if (c.pendingCount == 0 && !c.ended) {
            c.ended = true;
            s.vi.num_audio_samples = c.next;
        }
    };
    int64_t done = 0;
    while (done < count) {
        if (c.pendingAt == c.pendingCount) {
            fill();
            if (c.ended)
                break;
        }
        const int64_t available = c.pendingCount - c.pendingAt;
        if (c.next < start) {
            const int64_t skip = std::min(available, start - c.next);
            c.pendingAt += skip;
            c.next += skip;
            continue;
        }
        const int64_t n = std::min(available, count - done);
        std::memcpy(out + done * channels, c.pending.data() + c.pendingAt * channels,
                    static_cast<size_t>(n * channels) * sizeof(int16_t));
        c.pendingAt += n;
        c.next += n;
        done += n;
    }
    if (done < count)
        std::memset(out + done * channels, 0,
                    static_cast<size_t>((count - done) * channels) * sizeof(int16_t));
    if (!c.ended && start + count >= s.vi.num_audio_samples && c.next == start + count) {
        if (c.pendingAt == c.pendingCount)
            fill();
        if (!c.ended)
            s.vi.num_audio_samples =
                std::max(s.vi.num_audio_samples, c.next + c.pendingCount - c.pendingAt);
    }
}

// Tells a client that asked for it (kAvsFailuresVariable) that a read failed.
void ReportFailure(const std::string& text) {
    const char* fd = ::getenv(kAvsFailuresVariable);
    if (!fd || !*fd)
        return;
    char* end = nullptr;
    const long n = ::strtol(fd, &end, 10);
    if (*end || n < 0 || n > INT_MAX)
        return;
    const std::string line = text + "\n";
    ssize_t ignored = ::write(static_cast<int>(n), line.data(), line.size());
    (void)ignored;
}

int PlaneIndex(int plane) {
    switch (plane & ~AVS_PLANAR_ALIGNED) {
        case AVS_PLANAR_U:
            return 1;
        case AVS_PLANAR_V:
            return 2;
        default:
            return 0;  // Y, and 0 for an interleaved frame's only plane
    }
}

// The parts of a pixel type.
struct PixelType {
    unsigned bits;
    explicit PixelType(const AVS_VideoInfo* p)
        : bits(p ? static_cast<unsigned>(p->pixel_type) : 0) {}
    bool PlanarYuv() const {
        return (bits & AVS_CS_PLANAR) && (bits & AVS_CS_YUV) && !(bits & AVS_CS_INTERLEAVED) &&
               !(bits & AVS_CS_BGR);
    }
    bool GreyOnly() const {
        const unsigned y = AVS_CS_PLANAR | AVS_CS_INTERLEAVED | AVS_CS_YUV;
        return (bits & (y | AVS_CS_BGR)) == y;
    }
    bool InterleavedRgb() const {
        return !(bits & AVS_CS_PLANAR) && (bits & AVS_CS_BGR) && (bits & AVS_CS_INTERLEAVED);
    }
    unsigned SubWidth() const { return bits & AVS_CS_SUB_WIDTH_MASK; }  // 0: 2, 1: 4, 3: 1
    unsigned SubHeight() const { return (bits & AVS_CS_SUB_HEIGHT_MASK) >> 8; }
    unsigned SampleBits() const { return (bits & AVS_CS_SAMPLE_BITS_MASK) >> 16; }  // 0: 8, 1: 16
    bool Is(unsigned w, unsigned h) const {
        return PlanarYuv() && SubWidth() == w && SubHeight() == h;
    }
};

}  // namespace

// The library's own types behind the interface's opaque names.
struct AVS_ScriptEnvironment {
    std::mutex lock;
    std::string error;                // set when the environment could not be made as asked
    std::deque<std::string> strings;  // texts handed out, kept until the environment goes

    const char* Keep(std::string text) {
        std::lock_guard<std::mutex> hold(lock);
        strings.push_back(std::move(text));
        return strings.back().c_str();
    }
};

struct AVS_Clip {
    ClipStatePtr state;
    std::string error;  // of the last call on this reference
};

struct AVS_VideoFrame {
    tv::fs::FramePtr frame;
};

namespace {

AVS_Value ErrorValue(AVS_ScriptEnvironment* env, const std::string& text) {
    AVS_Value v = Void();
    v.type = 'e';
    v.d.string = env->Keep(text);
    return v;
}

AVS_Value ClipValue(ClipStatePtr state) {
    AVS_Value v = Void();
    v.type = 'c';
    v.d.clip = new ClipStatePtr(std::move(state));
    return v;
}

AVS_Value Import(AVS_ScriptEnvironment* env, const std::vector<AVS_Value>& args) {
    if (args.size() != 1 || args[0].type != 's' || !args[0].d.string)
        return ErrorValue(env, "Import: give one script file name");
    try {
        auto state = std::make_shared<ClipState>();
        state->clip = tv::fs::LoadScript(args[0].d.string);
        tv::fs::ColourDescription wanted;
        if (RequestedColours(&wanted))
            state->clip = tv::fs::ConvertColours(state->clip, wanted);
        state->vi = InfoOf(*state->clip);
        return ClipValue(std::move(state));
    } catch (const std::exception& e) {
        return ErrorValue(env, e.what());
    }
}

}  // namespace

AVS_EXPORT AVS_ScriptEnvironment* avs_create_script_environment(int version) {
    auto* env = new (std::nothrow) AVS_ScriptEnvironment;
    if (env && version > kInterfaceVersion)
        env->error = "this frame server offers the AviSynth C interface up to version " +
                     std::to_string(kInterfaceVersion) + ", not " + std::to_string(version);
    return env;
}

AVS_EXPORT void avs_delete_script_environment(AVS_ScriptEnvironment* env) {
    delete env;
    // Damage the sources concealed, never hidden though the client went through.
    tv::fs::PrintConcealedDamage();
}

AVS_EXPORT const char* avs_get_error(AVS_ScriptEnvironment* env) {
    if (!env)
        return "no script environment";
    return env->error.empty() ? nullptr : env->error.c_str();
}

AVS_EXPORT int avs_function_exists(AVS_ScriptEnvironment*, const char* name) {
    return SameName(name, "Import") || SameName(name, "VersionNumber") ||
           SameName(name, "VersionString");
}

AVS_EXPORT AVS_Value avs_invoke(AVS_ScriptEnvironment* env, const char* name, AVS_Value args,
                                const char** arg_names) {
    if (!env || !name) {
        static const char kNoEnv[] = "no script environment or function name";
        AVS_Value v = Void();
        v.type = 'e';
        v.d.string = kNoEnv;
        return v;
    }
    const std::vector<AVS_Value> list = Arguments(args);
    for (size_t i = 0; arg_names && i < list.size(); ++i) {
        if (arg_names[i])
            return ErrorValue(env, std::string(name) + " does not have a named argument \"" +
                                       arg_names[i] + "\"");
    }
    if (SameName(name, "Import"))
        return Import(env, list);
    if (SameName(name, "VersionNumber") || SameName(name, "VersionString")) {
        if (!list.empty())
            return ErrorValue(env, std::string(name) + " takes no arguments");
        AVS_Value v = Void();
        if (SameName(name, "VersionNumber")) {
            v.type = 'f';
            v.d.floating_pt = kVersionNumber;
        } else {
            v.type = 's';
            v.d.string = kVersionString;
        }
        return v;
    }
    return ErrorValue(env, std::string("there is no function named '") + name + "'");
}

AVS_EXPORT void avs_release_value(AVS_Value v) {
    if (v.type == 'c')
        delete static_cast<ClipStatePtr*>(v.d.clip);
}

AVS_EXPORT void avs_copy_value(AVS_Value* dest, AVS_Value src) {
    if (!dest)
        return;
    *dest = src;
    if (src.type == 'c' && src.d.clip)
        dest->d.clip = new ClipStatePtr(*static_cast<ClipStatePtr*>(src.d.clip));
}

AVS_EXPORT AVS_Clip* avs_take_clip(AVS_Value v, AVS_ScriptEnvironment*) {
    if (v.type != 'c' || !v.d.clip)
        return nullptr;
    return new AVS_Clip{*static_cast<ClipStatePtr*>(v.d.clip), {}};
}

AVS_EXPORT void avs_set_to_clip(AVS_Value* v, AVS_Clip* clip) {
    if (!v)
        return;
    *v = Void();
    if (clip)
        *v = ClipValue(clip->state);
}

AVS_EXPORT AVS_Clip* avs_copy_clip(AVS_Clip* clip) {
    return clip ? new AVS_Clip{clip->state, {}} : nullptr;
}

AVS_EXPORT void avs_release_clip(AVS_Clip* clip) {
    delete clip;
}

AVS_EXPORT const char* avs_clip_get_error(AVS_Clip* clip) {
    return clip && !clip->error.empty() ? clip->error.c_str() : nullptr;
}

AVS_EXPORT const AVS_VideoInfo* avs_get_video_info(AVS_Clip* clip) {
    return clip ? &clip->state->vi : nullptr;
}

AVS_EXPORT int avs_get_version(AVS_Clip*) {
    return kInterfaceVersion;
}

AVS_EXPORT AVS_VideoFrame* avs_get_frame(AVS_Clip* clip, int n) {
    if (!clip)
        return nullptr;
    clip->error.clear();
    ClipState& s = *clip->state;
    try {
        std::lock_guard<std::mutex> hold(s.lock);
        // As AviSynth does, a number outside the clip gives its first or last frame.
        const int64_t last = std::max<int64_t>(s.vi.num_frames - 1, 0);
        tv::fs::FramePtr frame = s.Frame(std::clamp<int64_t>(n, 0, last));
        return new AVS_VideoFrame{std::move(frame)};
    } catch (const std::exception& e) {
        clip->error = e.what();
    } catch (...) {
        clip->error = "the frame server failed for an unknown reason";
    }
    ReportFailure(clip->error);
    return nullptr;
}

AVS_EXPORT int avs_get_parity(AVS_Clip*, int) {
    return 0;  // progressive frames
}

AVS_EXPORT int avs_get_audio(AVS_Clip* clip, void* buf, int64_t start, int64_t count) {
    if (!clip)
        return -1;
    clip->error.clear();
    ClipState& s = *clip->state;
    try {
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.vi.audio_samples_per_second == 0)
            throw tv::fs::FrameServerError("the clip has no audio track");
        if (start < 0 || count < 0 || (count > 0 && !buf))
            throw tv::fs::FrameServerError("audio asked for " + std::to_string(count) +
                                           " samples from " + std::to_string(start));
        ReadAudio(s, static_cast<int16_t*>(buf), start, count);
        return 0;
    } catch (const std::exception& e) {
        clip->error = e.what();
    } catch (...) {
        clip->error = "the frame server failed for an unknown reason";
    }
    ReportFailure(clip->error);
    return -1;
}

AVS_EXPORT void avs_release_video_frame(AVS_VideoFrame* frame) {
    delete frame;
}

AVS_EXPORT AVS_VideoFrame* avs_copy_video_frame(AVS_VideoFrame* frame) {
    return frame ? new AVS_VideoFrame{frame->frame} : nullptr;
}

AVS_EXPORT int avs_get_pitch_p(const AVS_VideoFrame* frame, int plane) {
    return frame && frame->frame ? frame->frame->stride[PlaneIndex(plane)] : 0;
}

AVS_EXPORT int avs_get_row_size_p(const AVS_VideoFrame* frame, int plane) {
    return frame && frame->frame ? frame->frame->PlaneWidth(PlaneIndex(plane)) : 0;
}

AVS_EXPORT int avs_get_height_p(const AVS_VideoFrame* frame, int plane) {
    return frame && frame->frame ? frame->frame->PlaneHeight(PlaneIndex(plane)) : 0;
}

AVS_EXPORT const uint8_t* avs_get_read_ptr_p(const AVS_VideoFrame* frame, int plane) {
    return frame && frame->frame ? frame->frame->data[PlaneIndex(plane)] : nullptr;
}

// Pixel type tests. Sub-sampling codes: 0 halves, 1 quarters, 3 keeps; sample bits 0 is 8,
// 1 is 16.
AVS_EXPORT int avs_is_yv24(const AVS_VideoInfo* p) {
    const PixelType t(p);
    return t.Is(3, 3) && t.SampleBits() == 0;
}
AVS_EXPORT int avs_is_yv16(const AVS_VideoInfo* p) {
    const PixelType t(p);
    return t.Is(0, 3) && t.SampleBits() == 0;
}
AVS_EXPORT int avs_is_yv12(const AVS_VideoInfo* p) {
    const PixelType t(p);
    return t.Is(0, 0) && t.SampleBits() == 0;
}
AVS_EXPORT int avs_is_yv411(const AVS_VideoInfo* p) {
    const PixelType t(p);
    return t.Is(1, 3) && t.SampleBits() == 0;
}
AVS_EXPORT int avs_is_y8(const AVS_VideoInfo* p) {
    const PixelType t(p);
    return t.GreyOnly() && t.SampleBits() == 0;
}
AVS_EXPORT int avs_is_rgb48(const AVS_VideoInfo* p) {
    const PixelType t(p);
    return t.InterleavedRgb() && (t.bits & 3) == 1 && t.SampleBits() == 1;
}
AVS_EXPORT int avs_is_rgb64(const AVS_VideoInfo* p) {
    const PixelType t(p);
    return t.InterleavedRgb() && (t.bits & 3) == 2 && t.SampleBits() == 1;
}
AVS_EXPORT int avs_is_yuv444p16(const AVS_VideoInfo* p) {
    const PixelType t(p);
    return t.Is(3, 3) && t.SampleBits() == 1;
}
AVS_EXPORT int avs_is_yuv422p16(const AVS_VideoInfo* p) {
    const PixelType t(p);
    return t.Is(0, 3) && t.SampleBits() == 1;
}
AVS_EXPORT int avs_is_yuv420p16(const AVS_VideoInfo* p) {
    const PixelType t(p);
    return t.Is(0, 0) && t.SampleBits() == 1;
}
AVS_EXPORT int avs_is_y16(const AVS_VideoInfo* p) {
    const PixelType t(p);
    return t.GreyOnly() && t.SampleBits() == 1;
}
AVS_EXPORT int avs_is_444(const AVS_VideoInfo* p) {
    return PixelType(p).Is(3, 3);
}
AVS_EXPORT int avs_is_422(const AVS_VideoInfo* p) {
    return PixelType(p).Is(0, 3);
}
AVS_EXPORT int avs_is_420(const AVS_VideoInfo* p) {
    return PixelType(p).Is(0, 0);
}
AVS_EXPORT int avs_is_y(const AVS_VideoInfo* p) {
    return PixelType(p).GreyOnly();
}
AVS_EXPORT int avs_bits_per_component(const AVS_VideoInfo* p) {
    return PixelType(p).SampleBits() == 1 ? 16 : 8;
}
AVS_EXPORT int avs_bytes_from_pixels(const AVS_VideoInfo* p, int pixels) {
    return avs_bits_per_component(p) / 8 * pixels;
}
