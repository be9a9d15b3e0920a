#pragma once

// The sources MP4Box reads packets from; the MP4/M4A reader is shared with its fuzz target.

extern "C" {
#include <libavformat/avformat.h>
}

#include <string>
#include <vector>

#include "media/AvObjects.h"

namespace tv::mp4box {

// A source of packets for one or more output streams.
class Source {
  public:
    virtual ~Source() = default;
    // Creates the output streams of this source.
    virtual bool AddStreams(AVFormatContext* oc, std::string* error) = 0;
    // Reads the next packet (timestamps in the output stream's time base, stream_index set to
    // the output stream). False at the end (error empty) or on error.
    virtual bool Read(AVPacket* pkt, AVFormatContext* oc, std::string* error) = 0;
    // Checks made once everything is written (and the writer's memory is freed).
    virtual bool Finish(std::string* /*error*/) { return true; }
};

// Copies streams of an MP4 file: its audio track (-add) or every track (the file being tagged
// or added to).
class Mp4Source : public Source {
  public:
    Mp4Source(std::string path, bool audioOnly) : path_(std::move(path)), audioOnly_(audioOnly) {}
    // Opens the file and chooses its tracks; false with a message when it is no MP4/M4A or
    // lacks what is asked for.
    bool Open(std::string* error);
    AVFormatContext* Input() { return in_.get(); }
    bool AddStreams(AVFormatContext* oc, std::string* error) override;
    bool Read(AVPacket* pkt, AVFormatContext* oc, std::string* error) override;

  private:
    std::string path_;
    bool audioOnly_;
    tv::av::InputFormatPtr in_;
    std::vector<int> map_;
};

}  // namespace tv::mp4box
