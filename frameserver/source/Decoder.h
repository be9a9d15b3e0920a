#pragma once

#include <string>

#include "frameserver/Clip.h"
#include "media/AvObjects.h"

namespace tv::fs {

// A file opened and its streams found. Throws FrameServerError naming path.
av::InputFormatPtr OpenFormat(const std::string& path);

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
    av::InputFormatPtr fmt_;
    int index_ = -1;
    av::CodecContextPtr ctx_;
    av::PacketPtr pkt_;
    av::FramePtr frame_;
    bool draining_ = false;
};

}  // namespace tv::fs
