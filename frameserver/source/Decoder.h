#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <memory>
#include <string>

#include "frameserver/Clip.h"

namespace tv::fs {

// FFmpeg's text for an error code.
std::string AvError(int code);

struct FormatCloser {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using AvFramePtr = std::unique_ptr<AVFrame, FrameFree>;

// A file opened and its streams found. Throws FrameServerError naming path.
FormatPtr OpenFormat(const std::string& path);

// Decodes one stream of a file packet by packet: the best video track, or the best audio
// track. Its frames are only valid until the next call.
class Decoder {
  public:
    // Throws FrameServerError when the file cannot be opened or its decoder cannot start; a file
    // without such a track opens with HasStream() false.
    Decoder(const std::string& path, bool video);

    bool HasStream() const { return index_ >= 0; }
    AVStream* Stream() const { return fmt_->streams[index_]; }
    AVFormatContext* Format() const { return fmt_.get(); }

    // The next decoded frame, or nullptr at the end of the stream. Throws on a decoding error.
    AVFrame* Next(const char* what);

    // Seeks to the key frame at or before ts (in the stream's time base).
    void Seek(int64_t ts);

  private:
    void Feed(const char* what);

    std::string path_;
    FormatPtr fmt_;
    int index_ = -1;
    CodecPtr ctx_;
    PacketPtr pkt_;
    AvFramePtr frame_;
    bool draining_ = false;
};

}  // namespace tv::fs
