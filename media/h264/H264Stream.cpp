/*
 * Turns Annex B NAL units into MP4 samples, one picture at a time. ReadStep pulls one unit from
 * the AnnexBReader, and HandleNal parses parameter sets and slice headers and appends each kept
 * unit, length-prefixed, to cur_. A unit that opens an access unit, or a slice whose header
 * differs from the current picture's, makes FinishPicture compute the picture order count and
 * queue the picture with its decode index for the reorder buffer. The first slice makes
 * BuildConfiguration fix the avcC record and stream properties. Open must run before Next, which
 * yields pictures in decode order once their pts is set.
 */
#include "media/h264/H264Stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

namespace tv {

using h264::SliceResult;

namespace {

constexpr size_t kMaxParameterSetBytes = 0xffff;

}  // namespace

H264Stream::H264Stream() = default;

H264Stream::~H264Stream() = default;

bool H264Stream::Open(const std::string& path, std::string* error) {
    path_ = path;
    if (!reader_.Open(path, error)) {
        return false;
    }
    // Read up to the first complete picture: the parameter sets come before it.
    while (decodeQueue_.empty() && !streamEnded_) {
        if (!ReadStep(error)) {
            return false;
        }
    }
    if (decodeQueue_.empty()) {
        *error = path + " holds no H.264 pictures";
        return false;
    }
    return true;
}

void H264Stream::AppendNal(const std::vector<uint8_t>& nal) {
    // A big-endian 4-byte length, e.g. 300 bytes gives 00 00 01 2C, matching the NAL length size
    // of 4 in the avcC record.
    uint32_t n = static_cast<uint32_t>(nal.size());
    uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                      static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    cur_.insert(cur_.end(), len, len + 4);
    cur_.insert(cur_.end(), nal.begin(), nal.end());
}

bool H264Stream::HandleNal(const std::vector<uint8_t>& nal, std::string* error) {
    if (nal.empty()) {
        return true;
    }
    // The top bit of the header is the standard's forbidden zero bit.
    if (nal[0] & 0x80) {
        *error = path_ + " is damaged: invalid NAL unit header";
        return false;
    }
    int type = nal[0] & 0x1f;
    // These types open a new access unit when they follow a slice, so the pending picture ends
    // before them.
    bool startsAccessUnit =
        type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18);
    if (startsAccessUnit && curHasVcl_) {
        if (!FinishPicture(error)) {
            return false;
        }
    }
    // A parameter set is stored with a 16-bit length in the MP4's decoder configuration.
    if ((type == 7 || type == 8) && nal.size() > kMaxParameterSetBytes) {
        *error = path_ + " is damaged: a parameter set of " + std::to_string(nal.size()) +
                 " bytes (at most " + std::to_string(kMaxParameterSetBytes) + ")";
        return false;
    }
    switch (type) {
        case 9:  // access unit delimiter: the MP4 sample boundaries replace it
            return true;
        case 7: {
            auto s = std::make_shared<h264::Sps>();
            if (!h264::ParseSps(nal, s.get(), error)) {
                *error = path_ + ": " + *error;
                return false;
            }
            // A set replaces any earlier one with the same id, so later slices are parsed against
            // the newest.
            sps_[s->id] = s;
            // Until the avcC record is built, the raw set is kept for it. Afterwards a set equal
            // to the stored one is dropped, and any other set goes into the sample.
            if (avcc_.empty()) {
                spsRaw_[s->id] = nal;
                return true;
            }
            if (spsRaw_.count(s->id) && spsRaw_[s->id] == nal) {
                return true;  // already in the decoder configuration
            }
            AppendNal(nal);
            return true;
        }
        case 8: {
            auto p = std::make_shared<h264::Pps>();
            if (!h264::ParsePps(nal, p.get(), error)) {
                *error = path_ + ": " + *error;
                return false;
            }
            pps_[p->id] = p;
            if (avcc_.empty()) {
                ppsRaw_[p->id] = nal;
                return true;
            }
            if (ppsRaw_.count(p->id) && ppsRaw_[p->id] == nal) {
                return true;
            }
            AppendNal(nal);
            return true;
        }
        case 2:
        case 3:
        case 4:
            *error = path_ + ": H.264 data partitioning is not supported";
            return false;
        case 1:
        case 5:
            break;
        // Other unit types, such as SEI, go into the sample unchanged.
        default:
            AppendNal(nal);
            return true;
    }

    // A coded slice: its header up to the reference picture marking.
    auto s = std::make_unique<h264::SliceHeader>();
    switch (h264::ParseSliceHeader(nal, sps_, pps_, s.get())) {
        case SliceResult::kOk:
            break;
        case SliceResult::kMissingPps:
            *error = path_ + ": a slice refers to a missing picture parameter set";
            return false;
        case SliceResult::kMissingSps:
            *error = path_ + ": a slice refers to a missing sequence parameter set";
            return false;
        case SliceResult::kFieldPicture:
            *error = path_ + ": field-coded H.264 pictures are not supported";
            return false;
        case SliceResult::kInvalid:
            *error = path_ + " is damaged: invalid slice header";
            return false;
        case SliceResult::kTruncated:
            *error = path_ + " is damaged or truncated: incomplete slice header";
            return false;
    }
    // A redundant slice is dropped whole, not appended to the sample.
    if (s->redundantPicCnt > 0) {
        return true;  // redundant coded pictures are not needed by any decoder that has the primary
    }

    // The comparisons follow the standard's test for the first slice of a picture. For example,
    // two slices with equal frame number, PPS id and POC fields, the second with firstMb 40, stay
    // one picture, while firstMb 0 always starts a new one.
    bool newPicture = !curHasVcl_ || !curSlice_;
    if (!newPicture) {
        const h264::SliceHeader& p = *curSlice_;
        newPicture = s->firstMb == 0 || p.frameNum != s->frameNum || p.ppsId != s->ppsId ||
                     p.fieldPic != s->fieldPic || p.bottomField != s->bottomField ||
                     (p.nalRefIdc == 0) != (s->nalRefIdc == 0) || p.pocLsb != s->pocLsb ||
                     p.deltaPocBottom != s->deltaPocBottom || p.deltaPoc0 != s->deltaPoc0 ||
                     p.deltaPoc1 != s->deltaPoc1 || p.IsIdr() != s->IsIdr() ||
                     (s->IsIdr() && p.idrPicId != s->idrPicId);
        if (newPicture && !FinishPicture(error)) {
            return false;
        }
    }
    // The record is built at the first kept slice, from the parameter sets seen before it.
    if (avcc_.empty() && !BuildConfiguration(error)) {
        return false;
    }
    // The stored header stays the picture's first slice; mmco5 is the only field later slices add
    // to it.
    if (newPicture || !curSlice_) {
        curSlice_ = std::move(s);
    } else if (s->mmco5) {
        curSlice_->mmco5 = true;
    }
    AppendNal(nal);
    curHasVcl_ = true;
    return true;
}

bool H264Stream::BuildConfiguration(std::string* error) {
    if (spsRaw_.empty() || ppsRaw_.empty()) {
        *error = path_ + ": no parameter sets before the first picture";
        return false;
    }
    // std::map orders by id, so the properties come from the stored SPS with the lowest id.
    const h264::Sps& sps = *sps_.at(spsRaw_.begin()->first);
    width_ = sps.width;
    height_ = sps.height;
    sarNum_ = sps.sarNum;
    sarDen_ = sps.sarDen;
    profile_ = sps.profile;
    level_ = sps.level;
    if (sps.timing) {
        // One frame lasts two ticks of the VUI clock.
        uint64_t num = 2ull * sps.numUnitsInTick, den = sps.timeScale;
        uint64_t g = std::gcd(num, den);
        num /= g;
        den /= g;
        // A fraction too large for int leaves the default 1/25 and HasTiming false.
        if (num <= 0x7fffffff && den <= 0x7fffffff) {
            tbNum_ = static_cast<int>(num);
            tbDen_ = static_cast<int>(den);
            hasTiming_ = true;
        }
    }
    // POC type 2 makes output order equal decode order, so no picture waits; otherwise the
    // declared reorder or buffering count is used, capped at 16.
    if (sps.pocType == 2) {
        reorder_ = 0;
    } else if (sps.bitstreamRestriction && sps.maxNumReorderFrames >= 0) {
        reorder_ = std::min(sps.maxNumReorderFrames, 16);
    } else if (sps.bitstreamRestriction && sps.maxDecFrameBuffering >= 0) {
        reorder_ = std::min(sps.maxDecFrameBuffering, 16);
    } else {
        // 16 is used when the stream declares neither count.
        reorder_ = 16;
    }
    reorderBuffer_.SetDepth(reorder_);

    // The record counts its sequence parameter sets in 5 bits and its picture parameter sets
    // in 8 bits.
    if (spsRaw_.size() > 31 || ppsRaw_.size() > 255) {
        *error = path_ + ": too many parameter sets before the first picture for an MP4";
        return false;
    }
    // The bytes are version 1, profile, compatibility flags and level. 0xff sets the reserved bits
    // and a NAL length size of 4, matching AppendNal. The next byte packs three reserved one bits
    // with the SPS count.
    avcc_ = {1,
             static_cast<uint8_t>(sps.profile),
             static_cast<uint8_t>(sps.constraints),
             static_cast<uint8_t>(sps.level),
             0xff,
             static_cast<uint8_t>(0xe0 | spsRaw_.size())};
    for (const auto& [id, raw] : spsRaw_) {
        avcc_.push_back(static_cast<uint8_t>(raw.size() >> 8));
        avcc_.push_back(static_cast<uint8_t>(raw.size()));
        avcc_.insert(avcc_.end(), raw.begin(), raw.end());
    }
    avcc_.push_back(static_cast<uint8_t>(ppsRaw_.size()));
    for (const auto& [id, raw] : ppsRaw_) {
        avcc_.push_back(static_cast<uint8_t>(raw.size() >> 8));
        avcc_.push_back(static_cast<uint8_t>(raw.size()));
        avcc_.insert(avcc_.end(), raw.begin(), raw.end());
    }
    // These High profiles append the chroma format and the luma and chroma bit depths, each with
    // reserved one bits on top, and a zero count of SPS extensions.
    if (sps.profile == 100 || sps.profile == 110 || sps.profile == 122 || sps.profile == 144) {
        avcc_.push_back(static_cast<uint8_t>(0xfc | sps.chromaFormat));
        avcc_.push_back(static_cast<uint8_t>(0xf8 | (sps.bitDepthLuma - 8)));
        avcc_.push_back(static_cast<uint8_t>(0xf8 | (sps.bitDepthChroma - 8)));
        avcc_.push_back(0);
    }
    return true;
}

bool H264Stream::FinishPicture(std::string* error) {
    // Without a slice, cur_ holds only non-slice units. This path is reached only at the end of
    // the stream, where leftovers after at least one picture mean the file was cut short.
    if (!curHasVcl_) {
        if (streamEnded_ && !cur_.empty() && decodeIndex_ > 0) {
            *error = path_ + " is truncated: it ends inside a picture's header data";
            return false;
        }
        cur_.clear();
        return true;
    }
    const h264::Pps& pps = *pps_.at(curSlice_->ppsId);
    auto si = sps_.find(pps.spsId);
    if (si == sps_.end()) {
        *error = path_ + ": missing sequence parameter set";
        return false;
    }
    int poc = 0;
    bool reset = false;
    if (!poc_.Compute(*curSlice_, *si->second, &poc, &reset)) {
        *error = path_ + " is damaged: a picture order count is out of range";
        return false;
    }
    // The buffer is flushed before this picture is pushed, so it is not ordered against pictures
    // before the reset.
    if (reset) {
        reorderBuffer_.Flush();
    }
    // Push is given the address of pic.pts, and FillUntilReady waits for that value to turn
    // non-negative. A deque keeps the address valid while pictures are added at the back and
    // removed at the front.
    decodeQueue_.emplace_back();
    Picture& pic = decodeQueue_.back();
    pic.data = std::move(cur_);
    pic.decodeIndex = decodeIndex_++;
    pic.key = curSlice_->IsIdr();
    reorderBuffer_.Push(pic.decodeIndex, poc, &pic.pts);
    cur_.clear();
    curHasVcl_ = false;
    curSlice_.reset();
    return true;
}

bool H264Stream::ReadStep(std::string* error) {
    std::vector<uint8_t> nal;
    bool end = false;
    if (!reader_.Next(&nal, &end, error)) {
        return false;
    }
    if (end) {
        streamEnded_ = true;
        return FinishPicture(error);
    }
    return HandleNal(nal, error);
}

bool H264Stream::FillUntilReady(std::string* error) {
    // The oldest picture leaves only once its pts is set. At the end the reorder buffer is
    // flushed, and an empty queue means the stream is done, with error still empty from Next.
    while (decodeQueue_.empty() || decodeQueue_.front().pts < 0) {
        if (streamEnded_) {
            reorderBuffer_.Flush();
            return !decodeQueue_.empty();
        }
        if (!ReadStep(error)) {
            return false;
        }
    }
    return true;
}

bool H264Stream::Next(Sample* sample, std::string* error) {
    error->clear();
    if (!FillUntilReady(error)) {
        return false;
    }
    if (reorderBuffer_.OrderError()) {
        *error = path_ + ": the picture order exceeds the reordering depth the stream declares";
        return false;
    }
    Picture& p = decodeQueue_.front();
    sample->data = std::move(p.data);
    sample->pts = p.pts;
    // dts runs reorder_ behind the decode index; e.g. with reorder_ 2 the first three samples get
    // dts -2, -1 and 0.
    sample->dts = p.decodeIndex - reorder_;
    sample->key = p.key;
    decodeQueue_.pop_front();
    return true;
}

}  // namespace tv
