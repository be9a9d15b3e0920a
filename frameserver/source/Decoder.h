#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "frameserver/Clip.h"
#include "media/AvObjects.h"

namespace tv::fs {

// A file opened and its streams found. Throws FrameServerError naming path.
av::InputFormatPtr OpenFormat(const std::string& path);

// Whether the file was opened as an AVI, whose video chunks are numbered frame slots (an empty
// chunk is a dropped frame that repeats the one before).
bool IsAvi(const AVFormatContext* fmt);

// Decodes one stream of a file packet by packet: the best video track, or the best audio
// track. Its frames are only valid until the next call.
//
// Damage is concealed, not fatal: a packet the decoder refuses is counted (Damaged) and
// decoding goes on with the next one. Each picture comes with its slot, the place of its packet
// in the track: in an AVI the chunk number (so gaps are dropped frames and refused pictures),
// elsewhere the packet's number since the start or the last seek.
class Decoder {
  public:
    // Throws FrameServerError when the file cannot be opened or its decoder cannot start; a file
    // without such a track opens with HasStream() false.
    Decoder(const std::string& path, bool video);

    bool HasStream() const { return index_ >= 0; }
    AVStream* Stream() const { return fmt_->streams[index_]; }
    AVFormatContext* Format() const { return fmt_.get(); }
    bool ChunkSlots() const { return chunkSlots_; }

    // The next decoded frame, or nullptr at the end of the stream.
    AVFrame* Next(const char* what);
    // The slot of the frame Next returned last.
    int64_t Slot() const { return slot_; }
    // The last slot read from the file so far (-1 before the first).
    int64_t LastSlotRead() const { return lastSlotRead_; }

    // Packets the decoder refused (or read but never gave a picture for) since the start.
    int64_t Damaged() const { return damaged_; }
    // Refused packets since the last call, with the total of their durations (stream time
    // base, 0 where a packet states none) in *duration.
    int64_t TakeNewDamage(int64_t* duration);

    // Seeks to the key frame at or before ts (in the stream's time base).
    void Seek(int64_t ts);

  private:
    void Feed(const char* what);
    void Refused();

    std::string path_;
    av::InputFormatPtr fmt_;
    int index_ = -1;
    bool chunkSlots_ = false;
    av::CodecContextPtr ctx_;
    av::PacketPtr pkt_;
    av::FramePtr frame_;
    bool draining_ = false;
    std::deque<int64_t> slots_;  // of the packets sent and not yet given back as pictures
    int64_t nextCount_ = 0;      // the next slot outside an AVI
    int64_t slot_ = -1;
    int64_t lastSlotRead_ = -1;
    int64_t lastDuration_ = 0;  // of the last packet sent
    int64_t damaged_ = 0;
    int64_t newDamage_ = 0;
    int64_t newDamageDuration_ = 0;
};

}  // namespace tv::fs
