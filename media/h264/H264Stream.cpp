#include "media/h264/H264Stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

namespace tv {

namespace {

constexpr size_t kReadChunk = 1 << 20;
// A slice header is short; this many payload bytes hold it even with long weight tables.
constexpr size_t kSliceHeaderBytes = 4096;

// The payload of a NAL unit without its emulation prevention bytes (the 03 of 00 00 03), at
// most limit bytes of it. Runs between them are copied whole.
std::vector<uint8_t> Unescape(const uint8_t* p, size_t n, size_t limit) {
    std::vector<uint8_t> out;
    n = std::min(n, limit + limit / 2 + 3);  // enough input for limit bytes of output
    out.reserve(std::min(n, limit));
    size_t i = 0;
    while (i < n && out.size() < limit) {
        size_t k = i;
        size_t stop = n;
        while (k < n) {
            const void* hit = std::memchr(p + k, 3, n - k);
            if (!hit) {
                break;
            }
            k = static_cast<const uint8_t*>(hit) - p;
            if (k >= i + 2 && p[k - 1] == 0 && p[k - 2] == 0) {
                stop = k;
                break;
            }
            ++k;
        }
        size_t take = std::min(stop - i, limit - out.size());
        out.insert(out.end(), p + i, p + i + take);
        i = stop + 1;
    }
    return out;
}

// Reads the bits of an RBSP: fixed-width fields and Exp-Golomb codes.
class BitReader {
  public:
    BitReader(const std::vector<uint8_t>& d, size_t startByte) : d_(d), bit_(startByte * 8) {}

    uint32_t U(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            v = (v << 1) | Bit();
        }
        return v;
    }
    bool Flag() { return Bit() != 0; }
    uint32_t Ue() {
        int zeros = 0;
        while (Bit() == 0) {
            if (++zeros > 31 || overrun_) {
                overrun_ = true;
                return 0;
            }
        }
        if (zeros == 0) {
            return 0;
        }
        return ((1u << zeros) - 1) + U(zeros);
    }
    int32_t Se() {
        uint32_t k = Ue();
        int64_t v = (k + 1) / 2;
        return static_cast<int32_t>((k & 1) ? v : -v);
    }
    bool Overrun() const { return overrun_; }

  private:
    uint32_t Bit() {
        size_t byte = bit_ >> 3;
        if (byte >= d_.size()) {
            overrun_ = true;
            return 0;
        }
        uint32_t b = (d_[byte] >> (7 - (bit_ & 7))) & 1;
        ++bit_;
        return b;
    }

    const std::vector<uint8_t>& d_;
    size_t bit_;
    bool overrun_ = false;
};

bool IsHighProfile(int p) {
    switch (p) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135:
            return true;
        default:
            return false;
    }
}

void SkipScalingList(BitReader& r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            int delta = r.Se();
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

void SkipHrd(BitReader& r) {
    uint32_t cpbCnt = r.Ue() + 1;
    r.U(4);
    r.U(4);
    for (uint32_t i = 0; i < cpbCnt && i < 32; ++i) {
        r.Ue();
        r.Ue();
        r.Flag();
    }
    r.U(5);
    r.U(5);
    r.U(5);
    r.U(5);
}

}  // namespace

struct H264Stream::Sps {
    int profile = 0, constraints = 0, level = 0, id = 0;
    int chromaFormat = 1, bitDepthLuma = 8, bitDepthChroma = 8;
    bool separateColourPlane = false;
    int log2MaxFrameNum = 4;
    int pocType = 0, log2MaxPocLsb = 4;
    bool deltaPicOrderAlwaysZero = false;
    int offsetForNonRefPic = 0, offsetForTopToBottomField = 0;
    std::vector<int> offsetForRefFrame;
    int maxNumRefFrames = 0;
    bool frameMbsOnly = true;
    int width = 0, height = 0;
    int sarNum = 1, sarDen = 1;
    bool timing = false;
    uint32_t numUnitsInTick = 0, timeScale = 0;
    bool bitstreamRestriction = false;
    int maxNumReorderFrames = -1, maxDecFrameBuffering = -1;
    int ChromaArrayType() const { return separateColourPlane ? 0 : chromaFormat; }
};

struct H264Stream::Pps {
    int id = 0, spsId = 0;
    bool bottomFieldPicOrderInFramePresent = false;
    int numRefIdxL0 = 1, numRefIdxL1 = 1;
    bool weightedPred = false;
    int weightedBipredIdc = 0;
    bool redundantPicCntPresent = false;
};

struct H264Stream::SliceInfo {
    int nalType = 0, nalRefIdc = 0;
    int firstMb = 0, sliceType = 0, ppsId = 0;
    int frameNum = 0;
    bool fieldPic = false, bottomField = false;
    int idrPicId = 0;
    int pocLsb = 0, deltaPocBottom = 0;
    int deltaPoc0 = 0, deltaPoc1 = 0;
    int redundantPicCnt = 0;
    bool mmco5 = false;
    bool IsIdr() const { return nalType == 5; }
};

namespace {

bool ParseSps(const std::vector<uint8_t>& nal, H264Stream::Sps* s, std::string* error) {
    std::vector<uint8_t> rbsp = Unescape(nal.data(), nal.size(), nal.size());
    BitReader r(rbsp, 1);
    s->profile = r.U(8);
    s->constraints = r.U(8);
    s->level = r.U(8);
    s->id = r.Ue();
    if (s->id > 31) {
        *error = "invalid sequence parameter set id";
        return false;
    }
    if (IsHighProfile(s->profile)) {
        s->chromaFormat = r.Ue();
        if (s->chromaFormat > 3) {
            *error = "invalid chroma format in the sequence parameter set";
            return false;
        }
        if (s->chromaFormat == 3) {
            s->separateColourPlane = r.Flag();
        }
        s->bitDepthLuma = r.Ue() + 8;
        s->bitDepthChroma = r.Ue() + 8;
        r.Flag();  // qpprime_y_zero_transform_bypass_flag
        if (r.Flag()) {
            int lists = s->chromaFormat == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                if (r.Flag()) {
                    SkipScalingList(r, i < 6 ? 16 : 64);
                }
            }
        }
    }
    s->log2MaxFrameNum = r.Ue() + 4;
    s->pocType = r.Ue();
    if (s->log2MaxFrameNum > 16 || s->pocType > 2) {
        *error = "invalid sequence parameter set";
        return false;
    }
    if (s->pocType == 0) {
        s->log2MaxPocLsb = r.Ue() + 4;
        if (s->log2MaxPocLsb > 16) {
            *error = "invalid sequence parameter set";
            return false;
        }
    } else if (s->pocType == 1) {
        s->deltaPicOrderAlwaysZero = r.Flag();
        s->offsetForNonRefPic = r.Se();
        s->offsetForTopToBottomField = r.Se();
        uint32_t n = r.Ue();
        if (n > 255) {
            *error = "invalid sequence parameter set";
            return false;
        }
        for (uint32_t i = 0; i < n; ++i) {
            s->offsetForRefFrame.push_back(r.Se());
        }
    }
    s->maxNumRefFrames = r.Ue();
    r.Flag();  // gaps_in_frame_num_value_allowed_flag
    uint32_t widthMbs = r.Ue() + 1;
    uint32_t heightMapUnits = r.Ue() + 1;
    s->frameMbsOnly = r.Flag();
    if (!s->frameMbsOnly) {
        r.Flag();  // mb_adaptive_frame_field_flag
    }
    r.Flag();  // direct_8x8_inference_flag
    if (widthMbs > 1024 || heightMapUnits > 1024) {
        *error = "invalid picture size in the sequence parameter set";
        return false;
    }
    int width = static_cast<int>(widthMbs) * 16;
    int height = static_cast<int>(heightMapUnits) * 16 * (s->frameMbsOnly ? 1 : 2);
    if (r.Flag()) {  // frame_cropping_flag
        uint32_t left = r.Ue(), right = r.Ue(), top = r.Ue(), bottom = r.Ue();
        int cat = s->ChromaArrayType();
        int cropX = cat == 0 ? 1 : (cat == 3 ? 1 : 2);
        int cropY = (cat == 0 ? 1 : (cat == 1 ? 2 : 1)) * (s->frameMbsOnly ? 1 : 2);
        int64_t w = width - static_cast<int64_t>(cropX) * (left + right);
        int64_t h = height - static_cast<int64_t>(cropY) * (top + bottom);
        if (w <= 0 || h <= 0) {
            *error = "invalid cropping in the sequence parameter set";
            return false;
        }
        width = static_cast<int>(w);
        height = static_cast<int>(h);
    }
    s->width = width;
    s->height = height;
    if (r.Flag()) {  // vui_parameters_present_flag
        if (r.Flag()) {
            static const int kSar[17][2] = {{0, 1},   {1, 1},   {12, 11}, {10, 11},  {16, 11},
                                            {40, 33}, {24, 11}, {20, 11}, {32, 11},  {80, 33},
                                            {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},
                                            {3, 2},   {2, 1}};
            uint32_t idc = r.U(8);
            if (idc == 255) {
                s->sarNum = r.U(16);
                s->sarDen = r.U(16);
            } else if (idc < 17) {
                s->sarNum = kSar[idc][0];
                s->sarDen = kSar[idc][1];
            }
            if (s->sarNum == 0 || s->sarDen == 0) {
                s->sarNum = s->sarDen = 1;
            }
        }
        if (r.Flag()) {
            r.Flag();  // overscan_appropriate_flag
        }
        if (r.Flag()) {  // video_signal_type_present_flag
            r.U(3);
            r.Flag();
            if (r.Flag()) {
                r.U(24);
            }
        }
        if (r.Flag()) {  // chroma_loc_info_present_flag
            r.Ue();
            r.Ue();
        }
        s->timing = r.Flag();
        if (s->timing) {
            s->numUnitsInTick = r.U(32);
            s->timeScale = r.U(32);
            r.Flag();  // fixed_frame_rate_flag
            if (s->numUnitsInTick == 0 || s->timeScale == 0) {
                s->timing = false;
            }
        }
        bool nalHrd = r.Flag();
        if (nalHrd) {
            SkipHrd(r);
        }
        bool vclHrd = r.Flag();
        if (vclHrd) {
            SkipHrd(r);
        }
        if (nalHrd || vclHrd) {
            r.Flag();  // low_delay_hrd_flag
        }
        r.Flag();  // pic_struct_present_flag
        s->bitstreamRestriction = r.Flag();
        if (s->bitstreamRestriction) {
            r.Flag();
            r.Ue();
            r.Ue();
            r.Ue();
            r.Ue();
            s->maxNumReorderFrames = r.Ue();
            s->maxDecFrameBuffering = r.Ue();
        }
    }
    if (r.Overrun()) {
        *error = "truncated sequence parameter set";
        return false;
    }
    return true;
}

bool ParsePps(const std::vector<uint8_t>& nal, H264Stream::Pps* p, std::string* error) {
    std::vector<uint8_t> rbsp = Unescape(nal.data(), nal.size(), 256);
    BitReader r(rbsp, 1);
    p->id = r.Ue();
    p->spsId = r.Ue();
    if (p->id > 255 || p->spsId > 31) {
        *error = "invalid picture parameter set";
        return false;
    }
    r.Flag();  // entropy_coding_mode_flag
    p->bottomFieldPicOrderInFramePresent = r.Flag();
    if (r.Ue() != 0) {
        *error = "H.264 slice groups (FMO) are not supported";
        return false;
    }
    p->numRefIdxL0 = r.Ue() + 1;
    p->numRefIdxL1 = r.Ue() + 1;
    p->weightedPred = r.Flag();
    p->weightedBipredIdc = r.U(2);
    r.Se();
    r.Se();
    r.Se();
    r.Flag();  // deblocking_filter_control_present_flag
    r.Flag();  // constrained_intra_pred_flag
    p->redundantPicCntPresent = r.Flag();
    if (r.Overrun() || p->numRefIdxL0 > 32 || p->numRefIdxL1 > 32) {
        *error = "invalid picture parameter set";
        return false;
    }
    return true;
}

void SkipRefPicListModification(BitReader& r) {
    if (!r.Flag()) {
        return;
    }
    for (int i = 0; i < 100 && !r.Overrun(); ++i) {
        uint32_t idc = r.Ue();
        if (idc == 3) {
            return;
        }
        r.Ue();
    }
}

void SkipWeights(BitReader& r, int count, bool chroma) {
    for (int i = 0; i < count && !r.Overrun(); ++i) {
        if (r.Flag()) {
            r.Se();
            r.Se();
        }
        if (chroma && r.Flag()) {
            r.Se();
            r.Se();
            r.Se();
            r.Se();
        }
    }
}

}  // namespace

H264Stream::H264Stream() = default;

H264Stream::~H264Stream() {
    if (file_) {
        std::fclose(file_);
    }
}

bool H264Stream::Open(const std::string& path, std::string* error) {
    path_ = path;
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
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

bool H264Stream::ReadNal(std::vector<uint8_t>* nal, bool* end, std::string* error) {
    *end = false;
    auto fill = [&]() {
        if (eof_) {
            return false;
        }
        if (pos_ > 0 && pos_ >= buf_.size() / 2) {
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(pos_));
            pos_ = 0;
        }
        size_t old = buf_.size();
        buf_.resize(old + kReadChunk);
        size_t got = std::fread(buf_.data() + old, 1, kReadChunk, file_);
        buf_.resize(old + got);
        if (got < kReadChunk) {
            eof_ = true;
        }
        return got > 0;
    };
    // Finds "00 00 01" at or after from; returns the offset of the 01 byte or npos.
    auto findStart = [&](size_t from) -> size_t {
        const uint8_t* b = buf_.data();
        size_t n = buf_.size();
        size_t i = std::max<size_t>(from, 2);
        while (i < n) {
            const void* hit = std::memchr(b + i, 1, n - i);
            if (!hit) {
                return std::string::npos;
            }
            size_t k = static_cast<const uint8_t*>(hit) - b;
            if (b[k - 1] == 0 && b[k - 2] == 0) {
                return k;
            }
            i = k + 1;
        }
        return std::string::npos;
    };

    if (!started_) {
        // The stream must open with a start code, after at most some zero bytes.
        while (buf_.size() - pos_ < 4 && fill()) {
        }
        size_t i = pos_;
        while (i < buf_.size() && buf_[i] == 0) {
            ++i;
        }
        if (i >= buf_.size() && buf_.size() == 0) {
            *error = path_ + " is empty";
            return false;
        }
        if (i < 2 || i >= buf_.size() || buf_[i] != 1) {
            *error = path_ + " is not a raw H.264 (Annex B) stream";
            return false;
        }
        pos_ = i + 1;
        started_ = true;
    }
    size_t scanFrom = pos_;
    size_t next;
    for (;;) {
        next = findStart(scanFrom);
        if (next != std::string::npos) {
            break;
        }
        size_t scanned = buf_.size() > pos_ + 2 ? buf_.size() - 2 : pos_;
        size_t offset = scanned - pos_;
        if (!fill()) {
            break;
        }
        scanFrom = pos_ + offset;
    }
    if (std::ferror(file_)) {
        *error = "cannot read " + path_ + ": " + std::strerror(errno);
        return false;
    }
    size_t endOfNal = next == std::string::npos ? buf_.size() : next - 2;
    if (pos_ >= buf_.size()) {
        *end = true;
        return true;
    }
    size_t last = endOfNal;
    while (last > pos_ && buf_[last - 1] == 0) {
        --last;
    }
    nal->assign(buf_.begin() + static_cast<ptrdiff_t>(pos_),
                buf_.begin() + static_cast<ptrdiff_t>(last));
    pos_ = next == std::string::npos ? buf_.size() : next + 1;
    return true;
}

void H264Stream::AppendNal(const std::vector<uint8_t>& nal) {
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
    if (nal[0] & 0x80) {
        *error = path_ + " is damaged: invalid NAL unit header";
        return false;
    }
    int type = nal[0] & 0x1f;
    int refIdc = (nal[0] >> 5) & 3;
    bool startsAccessUnit =
        type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18);
    if (startsAccessUnit && curHasVcl_) {
        if (!FinishPicture(error)) {
            return false;
        }
    }
    switch (type) {
        case 9:  // access unit delimiter: the MP4 sample boundaries replace it
            return true;
        case 7: {
            auto s = std::make_shared<Sps>();
            if (!ParseSps(nal, s.get(), error)) {
                *error = path_ + ": " + *error;
                return false;
            }
            sps_[s->id] = s;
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
            auto p = std::make_shared<Pps>();
            if (!ParsePps(nal, p.get(), error)) {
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
        default:
            AppendNal(nal);
            return true;
    }

    // A coded slice: parse its header up to the reference picture marking.
    std::vector<uint8_t> rbsp = Unescape(nal.data(), nal.size(), kSliceHeaderBytes);
    BitReader r(rbsp, 1);
    auto s = std::make_unique<SliceInfo>();
    s->nalType = type;
    s->nalRefIdc = refIdc;
    s->firstMb = r.Ue();
    s->sliceType = r.Ue() % 5;
    s->ppsId = r.Ue();
    auto pi = pps_.find(s->ppsId);
    if (pi == pps_.end()) {
        *error = path_ + ": a slice refers to a missing picture parameter set";
        return false;
    }
    const Pps& pps = *pi->second;
    auto si = sps_.find(pps.spsId);
    if (si == sps_.end()) {
        *error = path_ + ": a slice refers to a missing sequence parameter set";
        return false;
    }
    const Sps& sps = *si->second;
    if (sps.separateColourPlane) {
        r.U(2);
    }
    s->frameNum = r.U(sps.log2MaxFrameNum);
    if (!sps.frameMbsOnly) {
        s->fieldPic = r.Flag();
        if (s->fieldPic) {
            s->bottomField = r.Flag();
        }
    }
    if (s->fieldPic) {
        *error = path_ + ": field-coded H.264 pictures are not supported";
        return false;
    }
    if (s->IsIdr()) {
        s->idrPicId = r.Ue();
    }
    if (sps.pocType == 0) {
        s->pocLsb = r.U(sps.log2MaxPocLsb);
        if (pps.bottomFieldPicOrderInFramePresent && !s->fieldPic) {
            s->deltaPocBottom = r.Se();
        }
    }
    if (sps.pocType == 1 && !sps.deltaPicOrderAlwaysZero) {
        s->deltaPoc0 = r.Se();
        if (pps.bottomFieldPicOrderInFramePresent && !s->fieldPic) {
            s->deltaPoc1 = r.Se();
        }
    }
    if (pps.redundantPicCntPresent) {
        s->redundantPicCnt = r.Ue();
    }
    bool isB = s->sliceType == 1;
    bool isP = s->sliceType == 0 || s->sliceType == 3;
    if (isB) {
        r.Flag();  // direct_spatial_mv_pred_flag
    }
    int l0 = pps.numRefIdxL0, l1 = pps.numRefIdxL1;
    if (isP || isB) {
        if (r.Flag()) {
            l0 = r.Ue() + 1;
            if (isB) {
                l1 = r.Ue() + 1;
            }
        }
    }
    if (l0 > 32 || l1 > 32) {
        *error = path_ + " is damaged: invalid slice header";
        return false;
    }
    if (s->sliceType != 2 && s->sliceType != 4) {
        SkipRefPicListModification(r);
        if (isB) {
            SkipRefPicListModification(r);
        }
    }
    if ((pps.weightedPred && isP) || (pps.weightedBipredIdc == 1 && isB)) {
        r.Ue();
        bool chroma = sps.ChromaArrayType() != 0;
        if (chroma) {
            r.Ue();
        }
        SkipWeights(r, l0, chroma);
        if (isB) {
            SkipWeights(r, l1, chroma);
        }
    }
    if (refIdc != 0) {
        if (s->IsIdr()) {
            r.Flag();
            r.Flag();
        } else if (r.Flag()) {
            for (int i = 0; i < 100 && !r.Overrun(); ++i) {
                uint32_t op = r.Ue();
                if (op == 0) {
                    break;
                }
                if (op == 5) {
                    s->mmco5 = true;
                }
                if (op == 1 || op == 3) {
                    r.Ue();
                }
                if (op == 2) {
                    r.Ue();
                }
                if (op == 3 || op == 6) {
                    r.Ue();
                }
                if (op == 4) {
                    r.Ue();
                }
            }
        }
    }
    if (r.Overrun()) {
        *error = path_ + " is damaged or truncated: incomplete slice header";
        return false;
    }
    if (s->redundantPicCnt > 0) {
        return true;  // redundant coded pictures are not needed by any decoder that has the primary
    }

    bool newPicture = !curHasVcl_ || !curSlice_;
    if (!newPicture) {
        const SliceInfo& p = *curSlice_;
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
    if (avcc_.empty() && !BuildConfiguration(error)) {
        return false;
    }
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
    const Sps& sps = *sps_.at(spsRaw_.begin()->first);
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
        if (num <= 0x7fffffff && den <= 0x7fffffff) {
            tbNum_ = static_cast<int>(num);
            tbDen_ = static_cast<int>(den);
            hasTiming_ = true;
        }
    }
    if (sps.pocType == 2) {
        reorder_ = 0;
    } else if (sps.bitstreamRestriction && sps.maxNumReorderFrames >= 0) {
        reorder_ = std::min(sps.maxNumReorderFrames, 16);
    } else if (sps.bitstreamRestriction && sps.maxDecFrameBuffering >= 0) {
        reorder_ = std::min(sps.maxDecFrameBuffering, 16);
    } else {
        reorder_ = 16;
    }

    avcc_ = {1,
             static_cast<uint8_t>(sps.profile),
             static_cast<uint8_t>(sps.constraints),
             static_cast<uint8_t>(sps.level),
             0xff,
             static_cast<uint8_t>(0xe0 | std::min<size_t>(spsRaw_.size(), 31))};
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
    if (sps.profile == 100 || sps.profile == 110 || sps.profile == 122 || sps.profile == 144) {
        avcc_.push_back(static_cast<uint8_t>(0xfc | sps.chromaFormat));
        avcc_.push_back(static_cast<uint8_t>(0xf8 | (sps.bitDepthLuma - 8)));
        avcc_.push_back(static_cast<uint8_t>(0xf8 | (sps.bitDepthChroma - 8)));
        avcc_.push_back(0);
    }
    return true;
}

bool H264Stream::ComputePoc(const SliceInfo& s, int* poc, bool* resetsOrder, std::string* error) {
    const Pps& pps = *pps_.at(s.ppsId);
    auto si = sps_.find(pps.spsId);
    if (si == sps_.end()) {
        *error = path_ + ": missing sequence parameter set";
        return false;
    }
    const Sps& sps = *si->second;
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
    return true;
}

void H264Stream::OutputOne() {
    auto it = std::min_element(dpb_.begin(), dpb_.end(), [](const Picture* a, const Picture* b) {
        return a->poc != b->poc ? a->poc < b->poc : a->decodeIndex < b->decodeIndex;
    });
    Picture* p = *it;
    dpb_.erase(it);
    if (haveOutputInPeriod_ && p->poc < lastOutputPoc_) {
        orderError_ = true;
    }
    haveOutputInPeriod_ = true;
    lastOutputPoc_ = p->poc;
    p->pts = outputIndex_++;
}

void H264Stream::FlushReorder() {
    while (!dpb_.empty()) {
        OutputOne();
    }
    haveOutputInPeriod_ = false;
}

bool H264Stream::FinishPicture(std::string* error) {
    if (!curHasVcl_) {
        if (streamEnded_ && !cur_.empty() && decodeIndex_ > 0) {
            *error = path_ + " is truncated: it ends inside a picture's header data";
            return false;
        }
        cur_.clear();
        return true;
    }
    int poc = 0;
    bool reset = false;
    if (!ComputePoc(*curSlice_, &poc, &reset, error)) {
        return false;
    }
    if (reset) {
        FlushReorder();
    }
    decodeQueue_.emplace_back();
    Picture& pic = decodeQueue_.back();
    pic.data = std::move(cur_);
    pic.decodeIndex = decodeIndex_++;
    pic.poc = poc;
    pic.key = curSlice_->IsIdr();
    dpb_.push_back(&pic);
    while (static_cast<int>(dpb_.size()) > reorder_) {
        OutputOne();
    }
    cur_.clear();
    curHasVcl_ = false;
    curSlice_.reset();
    return true;
}

bool H264Stream::ReadStep(std::string* error) {
    std::vector<uint8_t> nal;
    bool end = false;
    if (!ReadNal(&nal, &end, error)) {
        return false;
    }
    if (end) {
        streamEnded_ = true;
        return FinishPicture(error);
    }
    return HandleNal(nal, error);
}

bool H264Stream::FillUntilReady(std::string* error) {
    while (decodeQueue_.empty() || decodeQueue_.front().pts < 0) {
        if (streamEnded_) {
            FlushReorder();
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
    if (orderError_) {
        *error = path_ + ": the picture order exceeds the reordering depth the stream declares";
        return false;
    }
    Picture& p = decodeQueue_.front();
    sample->data = std::move(p.data);
    sample->pts = p.pts;
    sample->dts = p.decodeIndex - reorder_;
    sample->key = p.key;
    decodeQueue_.pop_front();
    return true;
}

}  // namespace tv
