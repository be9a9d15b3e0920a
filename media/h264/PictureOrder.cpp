/*
 * Turns each frame's slice header into a picture order count, then the count into a presentation
 * index. PocCounter::Compute starts from the state earlier frames left, computes the count in 64
 * bits for order-count types 0, 1 and 2, and keeps the new state only when both field counts fit
 * 32 bits. ReorderBuffer holds frames in decode order and hands out output indices lowest count
 * first once more than its depth are held; Flush ends a period so the next one's counts are not
 * compared with it.
 */
#include "media/h264/PictureOrder.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace tv::h264 {

namespace {

// Values beyond this are refused before they are multiplied or added further.
constexpr int64_t kPocLimit = int64_t{1} << 40;

bool InPocRange(int64_t v) {
    return v >= INT32_MIN && v <= INT32_MAX;
}

}  // namespace

bool PocCounter::Compute(const SliceHeader& s, const Sps& sps, int* poc, bool* resetsOrder) {
    const bool idr = s.IsIdr();
    // These are shift exponents below; outside 4..16 the frame is refused before any state
    // changes.
    if (sps.log2MaxFrameNum < 4 || sps.log2MaxFrameNum > 16 || sps.log2MaxPocLsb < 4 ||
        sps.log2MaxPocLsb > 16) {
        return false;
    }
    const int64_t maxFrameNum = int64_t{1} << sps.log2MaxFrameNum;
    int64_t top = 0, bottom = 0;
    int64_t pocMsb = prevPocMsb_, pocLsb = prevPocLsb_;
    int64_t frameNumOffset = prevFrameNumOffset_, frameNum = prevFrameNum_;
    if (sps.pocType == 0) {
        if (idr) {
            pocMsb = 0;
            pocLsb = 0;
        }
        const int64_t maxLsb = int64_t{1} << sps.log2MaxPocLsb;
        int64_t msb;
        // Lsb wraparound: with maxLsb 16, previous lsb 14 and new lsb 2, 14 - 2 = 12 ≥ 8, so msb
        // rises by 16 and the count is msb + 2.
        if (s.pocLsb < pocLsb && pocLsb - s.pocLsb >= maxLsb / 2) {
            msb = pocMsb + maxLsb;
        } else if (s.pocLsb > pocLsb && s.pocLsb - pocLsb > maxLsb / 2) {
            msb = pocMsb - maxLsb;
        } else {
            msb = pocMsb;
        }
        top = msb + s.pocLsb;
        bottom = top + s.deltaPocBottom;
        if (!InPocRange(top) || !InPocRange(bottom)) {
            return false;
        }
        // Only reference pictures move the msb and lsb that the next frame is measured from.
        if (s.nalRefIdc != 0) {
            if (s.mmco5) {
                pocMsb = 0;
                // After MMCO 5 this frame counts as 0, so the next frame measures from the top
                // field relative to the lower field.
                pocLsb = top - std::min(top, bottom);
            } else {
                pocMsb = msb;
                pocLsb = s.pocLsb;
            }
        }
    } else {
        if (idr) {
            frameNumOffset = 0;
        } else if (frameNum > s.frameNum) {
            frameNumOffset += maxFrameNum;
        }
        if (frameNumOffset > kPocLimit) {
            return false;
        }
        if (sps.pocType == 1) {
            const int64_t n = static_cast<int64_t>(sps.offsetForRefFrame.size());
            // With no offsets in the cycle the expected count stays 0.
            int64_t absFrameNum = n != 0 ? frameNumOffset + s.frameNum : 0;
            if (s.nalRefIdc == 0 && absFrameNum > 0) {
                --absFrameNum;
            }
            int64_t expected = 0;
            if (absFrameNum > 0) {
                // E.g. 3 offsets and absFrameNum 5: cycleCnt 1, inCycle 1, so expected is the sum
                // plus offset[0] and offset[1].
                const int64_t cycleCnt = (absFrameNum - 1) / n;
                const int64_t inCycle = (absFrameNum - 1) % n;
                // At most 255 offsets of 32 bits: the sum fits easily.
                const int64_t delta = std::accumulate(sps.offsetForRefFrame.begin(),
                                                      sps.offsetForRefFrame.end(), int64_t{0});
                if (__builtin_mul_overflow(cycleCnt, delta, &expected)) {
                    return false;
                }
                for (int64_t i = 0; i <= inCycle; ++i) {
                    expected += sps.offsetForRefFrame[static_cast<size_t>(i)];
                }
                if (expected > kPocLimit || expected < -kPocLimit) {
                    return false;
                }
            }
            if (s.nalRefIdc == 0) {
                expected += sps.offsetForNonRefPic;
            }
            top = expected + s.deltaPoc0;
            bottom = top + sps.offsetForTopToBottomField + s.deltaPoc1;
        } else {
            // Type 2 doubles the frame number; a non-reference frame sits one below the reference
            // frame of the same number.
            const int64_t temp = idr ? 0
                                     : (s.nalRefIdc == 0 ? 2 * (frameNumOffset + s.frameNum) - 1
                                                         : 2 * (frameNumOffset + s.frameNum));
            top = bottom = temp;
        }
        if (!InPocRange(top) || !InPocRange(bottom)) {
            return false;
        }
        frameNumOffset = s.mmco5 ? 0 : frameNumOffset;
        frameNum = s.mmco5 ? 0 : s.frameNum;
    }
    // Reached only after every check passed, so a refused frame leaves the state as it was.
    prevPocMsb_ = pocMsb;
    prevPocLsb_ = pocLsb;
    prevFrameNumOffset_ = frameNumOffset;
    prevFrameNum_ = frameNum;
    *poc = static_cast<int>(std::min(top, bottom));
    *resetsOrder = idr || s.mmco5;
    if (s.mmco5) {
        *poc = 0;
    }
    return true;
}

void ReorderBuffer::Push(int64_t decodeIndex, int poc, int64_t* ptsSlot) {
    held_.push_back({decodeIndex, poc, ptsSlot});
    while (static_cast<int>(held_.size()) > depth_) {
        OutputOne();
    }
}

void ReorderBuffer::OutputOne() {
    // Equal counts leave in decode order.
    auto it = std::min_element(held_.begin(), held_.end(), [](const Entry& a, const Entry& b) {
        return a.poc != b.poc ? a.poc < b.poc : a.decodeIndex < b.decodeIndex;
    });
    const Entry e = *it;
    held_.erase(it);
    if (haveOutputInPeriod_ && e.poc < lastOutputPoc_) {
        orderError_ = true;
    }
    haveOutputInPeriod_ = true;
    lastOutputPoc_ = e.poc;
    *e.pts = outputIndex_++;
}

void ReorderBuffer::Flush() {
    while (!held_.empty()) {
        OutputOne();
    }
    // The next period's counts restart, so its first output is not checked against this period's
    // last.
    haveOutputInPeriod_ = false;
}

}  // namespace tv::h264
