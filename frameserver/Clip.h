#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace tv::fs {

// Any failure of the frame server: a script error (naming the script's line), a source that
// cannot be opened or decoded, or a frame that the source cannot deliver.
class FrameServerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What the pixels of a clip mean, as ITU-T H.273 code points (the numbers FFmpeg, zimg and the
// H.264 VUI share): 2 is "unspecified". The range is always limited (16-235 luma, 16-240 chroma).
struct ColourDescription {
    int matrix = 2;     // 1 BT.709, 5 BT.470BG (BT.601 625), 6 SMPTE 170M (BT.601 525), ...
    int primaries = 2;  // 1 BT.709, 5 BT.470BG, 6 SMPTE 170M, 9 BT.2020, ...
    int transfer = 2;   // 1 BT.709, 6 SMPTE 170M, 13 sRGB, 16 SMPTE 2084 (PQ), 18 HLG, ...
    bool operator==(const ColourDescription&) const = default;
};

// Video of a clip: 8-bit 4:2:0 planar (YV12), limited range, constant frame rate.
struct VideoInfo {
    int width = 0;
    int height = 0;
    int64_t fpsNum = 25;  // frame rate as a reduced fraction
    int64_t fpsDen = 1;
    int64_t frameCount = 0;
    ColourDescription colour;  // the matrix is always known; filters keep the description
};

// Audio of a clip: interleaved signed 16-bit PCM.
struct AudioInfo {
    bool present = false;
    int sampleRate = 0;
    int channels = 0;
    uint64_t channelMask = 0;  // WAVE speaker mask, 0 when unknown
    int64_t sampleCount = 0;   // per channel, as the source's header states it (may be estimated)
};

// One picture: three planes (Y, U, V). Planes may point into a buffer shared with other frames
// (Crop only moves pointers), kept alive by owner.
struct Frame {
    int width = 0;
    int height = 0;
    const uint8_t* data[3] = {nullptr, nullptr, nullptr};
    int stride[3] = {0, 0, 0};
    std::shared_ptr<const void> owner;

    // Chroma planes cover two by two pixels; an odd size rounds them up.
    int PlaneWidth(int p) const { return p == 0 ? width : (width + 1) / 2; }
    int PlaneHeight(int p) const { return p == 0 ? height : (height + 1) / 2; }
};
using FramePtr = std::shared_ptr<const Frame>;

// A frame with its own 64-byte aligned planes (strides are multiples of 64); writable[p]
// receives the address of plane p.
std::shared_ptr<Frame> NewFrame(int width, int height, uint8_t* writable[3]);

// Reads a clip's audio from its start to its end, in order.
class AudioReader {
  public:
    virtual ~AudioReader() = default;
    // Fills out with up to maxSamples samples (per channel, interleaved); returns how many,
    // 0 at the end. Throws FrameServerError when the source cannot be decoded.
    virtual int64_t Read(int16_t* out, int64_t maxSamples) = 0;
};

// Threads: a clip is built on one thread (the script's) and may then be handed to another.
// Video() and Audio() never change once the clip exists and may be read from any thread at
// any time. GetFrame and OpenAudio may be called from any thread, but only one call at a time
// per clip: callers that move between threads (the serving read-ahead) hand the clip over, they
// never share it. A filter may use threads of its own inside GetFrame (the resizer's second
// band) as long as they are done when it returns. An AudioReader belongs to the thread that
// reads it; readers of one clip are independent of each other and of GetFrame. Frames are
// immutable and may be held and released on any thread.
class Clip {
  public:
    virtual ~Clip() = default;
    virtual const VideoInfo& Video() const = 0;
    virtual const AudioInfo& Audio() const = 0;
    // Frame n (0-based) of the clip, any order; sequential access is the fast path.
    // Throws FrameServerError when the frame cannot be delivered.
    virtual FramePtr GetFrame(int64_t n) = 0;
    // A new reader of the audio from its start; throws when the clip has no audio.
    virtual std::unique_ptr<AudioReader> OpenAudio() = 0;
};
using ClipPtr = std::shared_ptr<Clip>;

}  // namespace tv::fs
