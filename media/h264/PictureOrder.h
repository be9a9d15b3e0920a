#pragma once

#include <cstdint>
#include <vector>

#include "media/h264/ParameterSets.h"

namespace tv::h264 {

// The picture order count of each frame, from its slice header and the state the earlier
// frames leave (types 0, 1 and 2; an IDR picture or memory management operation 5 starts the
// count anew).
class PocCounter {
  public:
    // The frame's order count in *poc; *resetsOrder when no later frame is shown before it
    // (IDR or MMCO 5), so that every frame held back is shown first. False when a count leaves
    // the 32-bit range that the standard allows (a damaged or hostile stream); the counter's
    // state is then unchanged.
    bool Compute(const SliceHeader& s, const Sps& sps, int* poc, bool* resetsOrder);

  private:
    // Counted in 64 bits: the inputs are 32-bit fields whose sums and products may leave that
    // range before the result is checked.
    int64_t prevPocMsb_ = 0, prevPocLsb_ = 0;
    int64_t prevFrameNumOffset_ = 0, prevFrameNum_ = 0;
};

// Gives frames their presentation index: frames enter in decode order and leave, lowest order
// count first, once more than the reorder depth are held. A frame's slot receives its index
// when it leaves.
class ReorderBuffer {
  public:
    explicit ReorderBuffer(int depth = 16) : depth_(depth) {}
    void SetDepth(int depth) { depth_ = depth; }

    // Adds a frame; *ptsSlot must stay valid until the frame leaves.
    void Push(int64_t decodeIndex, int poc, int64_t* ptsSlot);
    // Lets every frame held leave (at an IDR, MMCO 5 or the end).
    void Flush();
    // True when a frame left after one with a higher count of the same period: the stream
    // reorders deeper than it declares.
    bool OrderError() const { return orderError_; }

  private:
    struct Entry {
        int64_t decodeIndex;
        int poc;
        int64_t* pts;
    };
    void OutputOne();

    int depth_;
    std::vector<Entry> held_;
    int64_t outputIndex_ = 0;
    int lastOutputPoc_ = 0;
    bool haveOutputInPeriod_ = false;
    bool orderError_ = false;
};

}  // namespace tv::h264
