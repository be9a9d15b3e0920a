#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media/h264/AnnexB.h"
#include "media/h264/ParameterSets.h"
#include "media/h264/PictureOrder.h"

namespace tv {

// Reads a raw H.264 Annex B stream (AnnexBReader, ParameterSets, PictureOrder) and hands out its
// pictures as MP4 samples (NAL units with 4-byte length prefixes) with true timestamps: the frame
// rate comes from the sequence parameter set's timing information, decode order is the stream's
// order and presentation order follows the picture order count (types 0, 1 and 2), so B-frames and
// B-pyramids get their composition offsets. Memory stays bounded: only the pictures that the
// reorder depth holds back are buffered.
class H264Stream {
  public:
    struct Sample {
        std::vector<uint8_t> data;
        int64_t pts = 0;  // in frame ticks (see TimeBase)
        int64_t dts = 0;
        bool key = false;
    };

    H264Stream();
    ~H264Stream();

    // Opens the file and reads up to its first picture. False with a message on error.
    bool Open(const std::string& path, std::string* error);

    // The next sample in decode order; false at the end of the stream (error empty) or on an
    // error (message in *error).
    bool Next(Sample* sample, std::string* error);

    // Stream properties, known after Open.
    int Width() const { return width_; }
    int Height() const { return height_; }
    int SarNum() const { return sarNum_; }
    int SarDen() const { return sarDen_; }
    // Seconds per tick = TimeBaseNum / TimeBaseDen; one frame lasts one tick.
    int TimeBaseNum() const { return tbNum_; }
    int TimeBaseDen() const { return tbDen_; }
    bool HasTiming() const { return hasTiming_; }
    int ReorderDepth() const { return reorder_; }
    int Profile() const { return profile_; }
    int Level() const { return level_; }
    // avcC decoder configuration record built from the parameter sets.
    const std::vector<uint8_t>& AvcC() const { return avcc_; }
    int64_t FramesRead() const { return decodeIndex_; }

  private:
    struct Picture {
        std::vector<uint8_t> data;
        int64_t decodeIndex = 0;
        int64_t pts = -1;
        bool key = false;
    };

    bool HandleNal(const std::vector<uint8_t>& nal, std::string* error);
    bool FinishPicture(std::string* error);
    // Reads and handles one NAL unit; at the end of the stream, finishes the last picture.
    bool ReadStep(std::string* error);
    bool FillUntilReady(std::string* error);
    void AppendNal(const std::vector<uint8_t>& nal);
    bool BuildConfiguration(std::string* error);

    std::string path_;
    h264::AnnexBReader reader_;

    h264::SpsMap sps_;
    h264::PpsMap pps_;
    std::map<int, std::vector<uint8_t>> spsRaw_;  // in the avcC record
    std::map<int, std::vector<uint8_t>> ppsRaw_;

    // The picture being assembled.
    std::vector<uint8_t> cur_;
    bool curHasVcl_ = false;
    std::unique_ptr<h264::SliceHeader> curSlice_;

    h264::PocCounter poc_;
    h264::ReorderBuffer reorderBuffer_;
    std::deque<Picture> decodeQueue_;  // pictures in decode order awaiting output
    int64_t decodeIndex_ = 0;
    bool streamEnded_ = false;

    int width_ = 0, height_ = 0, sarNum_ = 1, sarDen_ = 1;
    int tbNum_ = 1, tbDen_ = 25;
    bool hasTiming_ = false;
    int reorder_ = 16;
    int profile_ = 0, level_ = 0;
    std::vector<uint8_t> avcc_;
};

}  // namespace tv
