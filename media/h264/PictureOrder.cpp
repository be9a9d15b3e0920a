#include "media/h264/PictureOrder.h"

#include <algorithm>
#include <numeric>

namespace tv::h264 {

void PocCounter::Compute(const SliceHeader& s, const Sps& sps, int* poc, bool* resetsOrder) {
    const bool idr = s.IsIdr();
    const int maxFrameNum = 1 << sps.log2MaxFrameNum;
    int top = 0, bottom = 0;
    if (sps.pocType == 0) {
        if (idr) {
            prevPocMsb_ = 0;
            prevPocLsb_ = 0;
        }
        const int maxLsb = 1 << sps.log2MaxPocLsb;
        int msb;
        if (s.pocLsb < prevPocLsb_ && prevPocLsb_ - s.pocLsb >= maxLsb / 2) {
            msb = prevPocMsb_ + maxLsb;
        } else if (s.pocLsb > prevPocLsb_ && s.pocLsb - prevPocLsb_ > maxLsb / 2) {
            msb = prevPocMsb_ - maxLsb;
        } else {
            msb = prevPocMsb_;
        }
        top = msb + s.pocLsb;
        bottom = top + s.deltaPocBottom;
        if (s.nalRefIdc != 0) {
            if (s.mmco5) {
                prevPocMsb_ = 0;
                prevPocLsb_ = top - std::min(top, bottom);
            } else {
                prevPocMsb_ = msb;
                prevPocLsb_ = s.pocLsb;
            }
        }
    } else {
        int frameNumOffset;
        if (idr) {
            frameNumOffset = 0;
        } else if (prevFrameNum_ > s.frameNum) {
            frameNumOffset = prevFrameNumOffset_ + maxFrameNum;
        } else {
            frameNumOffset = prevFrameNumOffset_;
        }
        if (sps.pocType == 1) {
            int n = static_cast<int>(sps.offsetForRefFrame.size());
            int absFrameNum = n != 0 ? frameNumOffset + s.frameNum : 0;
            if (s.nalRefIdc == 0 && absFrameNum > 0) {
                --absFrameNum;
            }
            int expected = 0;
            if (absFrameNum > 0) {
                int cycleCnt = (absFrameNum - 1) / n;
                int inCycle = (absFrameNum - 1) % n;
                int delta =
                    std::accumulate(sps.offsetForRefFrame.begin(), sps.offsetForRefFrame.end(), 0);
                expected = cycleCnt * delta;
                for (int i = 0; i <= inCycle; ++i) {
                    expected += sps.offsetForRefFrame[i];
                }
            }
            if (s.nalRefIdc == 0) {
                expected += sps.offsetForNonRefPic;
            }
            top = expected + s.deltaPoc0;
            bottom = top + sps.offsetForTopToBottomField + s.deltaPoc1;
        } else {
            int temp = idr ? 0
                           : (s.nalRefIdc == 0 ? 2 * (frameNumOffset + s.frameNum) - 1
                                               : 2 * (frameNumOffset + s.frameNum));
            top = bottom = temp;
        }
        prevFrameNumOffset_ = s.mmco5 ? 0 : frameNumOffset;
        prevFrameNum_ = s.mmco5 ? 0 : s.frameNum;
    }
    *poc = std::min(top, bottom);
    *resetsOrder = idr || s.mmco5;
    if (s.mmco5) {
        *poc = 0;
    }
}

void ReorderBuffer::Push(int64_t decodeIndex, int poc, int64_t* ptsSlot) {
    held_.push_back({decodeIndex, poc, ptsSlot});
    while (static_cast<int>(held_.size()) > depth_) {
        OutputOne();
    }
}

void ReorderBuffer::OutputOne() {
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
    haveOutputInPeriod_ = false;
}

}  // namespace tv::h264
