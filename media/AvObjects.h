#pragma once

// Owning handles of FFmpeg's objects: each frees its object with FFmpeg's own function when it
// goes away, so that early returns need no clean-up code.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <memory>
#include <string>

namespace tv::av {

struct InputFormatDeleter {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
// A demuxer opened by avformat_open_input.
using InputFormatPtr = std::unique_ptr<AVFormatContext, InputFormatDeleter>;

struct OutputFormatDeleter {
    void operator()(AVFormatContext* c) const {
        if (c->pb && !(c->oformat->flags & AVFMT_NOFILE))
            avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
// A muxer made by avformat_alloc_output_context2; its file (pb), when open, is closed with it.
using OutputFormatPtr = std::unique_ptr<AVFormatContext, OutputFormatDeleter>;

struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;

struct AudioFifoDeleter {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
using AudioFifoPtr = std::unique_ptr<AVAudioFifo, AudioFifoDeleter>;

// A custom AVIOContext made by avio_alloc_context; its buffer (which FFmpeg may have replaced)
// is freed with it.
struct AvioDeleter {
    void operator()(AVIOContext* c) const {
        av_freep(&c->buffer);
        avio_context_free(&c);
    }
};
using AvioPtr = std::unique_ptr<AVIOContext, AvioDeleter>;

// An option dictionary for the calls that take AVDictionary**; freed with the object.
class Dictionary {
  public:
    Dictionary() = default;
    ~Dictionary() { av_dict_free(&dict_); }
    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;

    void Set(const char* key, const char* value) { av_dict_set(&dict_, key, value, 0); }
    AVDictionary** Address() { return &dict_; }
    AVDictionary* Get() const { return dict_; }

  private:
    AVDictionary* dict_ = nullptr;
};

// The allocations that return null only when memory runs out.
inline PacketPtr MakePacket() {
    return PacketPtr(av_packet_alloc());
}
inline FramePtr MakeFrame() {
    return FramePtr(av_frame_alloc());
}
inline CodecContextPtr MakeCodecContext(const AVCodec* codec) {
    return CodecContextPtr(avcodec_alloc_context3(codec));
}

// avformat_open_input into *out: 0 or FFmpeg's negative error code.
int OpenInput(InputFormatPtr* out, const std::string& url, const AVInputFormat* format = nullptr,
              Dictionary* options = nullptr);
// avformat_alloc_output_context2 into *out (the file is not opened yet).
int AllocOutput(OutputFormatPtr* out, const char* formatName, const std::string& url);
// swr_alloc_set_opts2 and swr_init into *out.
int MakeResampler(SwrPtr* out, const AVChannelLayout& outLayout, AVSampleFormat outFormat,
                  int outRate, const AVChannelLayout& inLayout, AVSampleFormat inFormat,
                  int inRate);

}  // namespace tv::av
