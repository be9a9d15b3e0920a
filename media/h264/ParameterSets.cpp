/*
 * Parses H.264 sequence and picture parameter sets and the start of slice headers with a BitReader
 * over the unescaped payload. Only the fields the stream reader needs are kept; the rest are read
 * just to pass them. Values are range-checked as they are read, and each parser checks Overrun at
 * the end, so a payload that ran out is reported instead of its zero reads being used.
 * ParseSliceHeader looks up the PPS by id and then its SPS, whose field widths and flags decide
 * the header's layout, so parameter sets must be parsed before the slices that use them.
 */
#include "media/h264/ParameterSets.h"

#include "media/h264/BitReader.h"

namespace tv::h264 {

namespace {

// A slice header is short; this many payload bytes hold it even with long weight tables.
constexpr size_t kSliceHeaderBytes = 4096;

// The most macroblocks a picture of the largest size the reader takes (1024 x 1024 map units)
// holds.
constexpr uint32_t kMaxMacroblocks = 1024 * 1024 * 2;

// These are the profiles whose SPS carries chroma format, bit depths and scaling matrices before
// log2_max_frame_num.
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

// False when a delta_scale lies outside -128..127.
bool SkipScalingList(BitReader& r, int size) {
    // Reads one scaling list only to pass it. A zero next value makes the remaining entries
    // repeat, so no more deltas are read; e.g. last 8 and delta -10 give next 254.
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            const int32_t delta = r.Se();
            if (delta < -128 || delta > 127) {
                return false;
            }
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
    return true;
}

void SkipHrd(BitReader& r) {
    // hrd_parameters holds a count, two 4-bit scales, three fields per CPB (at most 32 are read),
    // then four 5-bit fields.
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

void SkipRefPicListModification(BitReader& r) {
    if (!r.Flag()) {
        return;
    }
    // Entries run until idc 3; the loop also stops after 100 entries or when the payload runs out.
    for (int i = 0; i < 100 && !r.Overrun(); ++i) {
        uint32_t idc = r.Ue();
        if (idc == 3) {
            return;
        }
        r.Ue();
    }
}

// Each reference index has an optional luma weight and offset, then an optional weight and offset
// for both chroma components.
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

bool ParseSps(const std::vector<uint8_t>& nal, Sps* s, std::string* error) {
    // The whole SPS is unescaped, since the VUI fields sit at its end.
    std::vector<uint8_t> rbsp = Unescape(nal.data(), nal.size(), nal.size());
    // Byte 0 is the NAL header, so reading starts at byte 1.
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
        const uint32_t depthLuma = r.Ue(), depthChroma = r.Ue();  // bit_depth_*_minus8
        if (depthLuma > 6 || depthChroma > 6) {
            *error = "invalid bit depth in the sequence parameter set";
            return false;
        }
        s->bitDepthLuma = static_cast<int>(depthLuma) + 8;
        s->bitDepthChroma = static_cast<int>(depthChroma) + 8;
        r.Flag();  // qpprime_y_zero_transform_bypass_flag
        if (r.Flag()) {
            // There are eight lists, or twelve for 4:4:4; the first six are 4x4 lists of 16
            // entries, the rest 8x8 lists of 64.
            int lists = s->chromaFormat == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                if (r.Flag() && !SkipScalingList(r, i < 6 ? 16 : 64)) {
                    *error = "invalid scaling list in the sequence parameter set";
                    return false;
                }
            }
        }
    }
    // The ranges are those of the standard: log2_max_frame_num_minus4 and
    // log2_max_pic_order_cnt_lsb_minus4 0..12, pic_order_cnt_type 0..2.
    const uint32_t log2MaxFrameNumMinus4 = r.Ue();
    const uint32_t pocType = r.Ue();
    if (log2MaxFrameNumMinus4 > 12 || pocType > 2) {
        *error = "invalid sequence parameter set";
        return false;
    }
    s->log2MaxFrameNum = static_cast<int>(log2MaxFrameNumMinus4) + 4;
    s->pocType = static_cast<int>(pocType);
    if (s->pocType == 0) {
        const uint32_t log2MaxPocLsbMinus4 = r.Ue();
        if (log2MaxPocLsbMinus4 > 12) {
            *error = "invalid sequence parameter set";
            return false;
        }
        s->log2MaxPocLsb = static_cast<int>(log2MaxPocLsbMinus4) + 4;
    } else if (s->pocType == 1) {
        s->deltaPicOrderAlwaysZero = r.Flag();
        s->offsetForNonRefPic = r.Se();
        s->offsetForTopToBottomField = r.Se();
        uint32_t n = r.Ue();
        if (n > 255) {
            *error = "invalid sequence parameter set";
            return false;
        }
        // Reading stops when the payload runs out; the overrun is reported at the end.
        for (uint32_t i = 0; i < n && !r.Overrun(); ++i) {
            s->offsetForRefFrame.push_back(r.Se());
        }
    }
    const uint32_t maxNumRefFrames = r.Ue();
    if (maxNumRefFrames > 16) {
        *error = "invalid number of reference frames in the sequence parameter set";
        return false;
    }
    s->maxNumRefFrames = static_cast<int>(maxNumRefFrames);
    r.Flag();  // gaps_in_frame_num_value_allowed_flag
    uint32_t widthMbs = r.Ue() + 1;
    uint32_t heightMapUnits = r.Ue() + 1;
    s->frameMbsOnly = r.Flag();
    if (!s->frameMbsOnly) {
        r.Flag();  // mb_adaptive_frame_field_flag
    }
    r.Flag();  // direct_8x8_inference_flag
    // The limit keeps width and height within 16384 pixels, and the macroblock count within
    // firstMb's bound in ParseSliceHeader.
    if (widthMbs > 1024 || heightMapUnits > 1024) {
        *error = "invalid picture size in the sequence parameter set";
        return false;
    }
    int width = static_cast<int>(widthMbs) * 16;
    // Without frame_mbs_only, each map unit is a macroblock pair, which doubles the height.
    int height = static_cast<int>(heightMapUnits) * 16 * (s->frameMbsOnly ? 1 : 2);
    if (r.Flag()) {  // frame_cropping_flag
        uint32_t left = r.Ue(), right = r.Ue(), top = r.Ue(), bottom = r.Ue();
        int cat = s->ChromaArrayType();
        // Crop units follow chroma subsampling: e.g. a 4:2:0 progressive 1920x1088 picture with
        // bottom crop 4 gives cropY 2 and height 1080.
        int cropX = cat == 0 ? 1 : (cat == 3 ? 1 : 2);
        int cropY = (cat == 0 ? 1 : (cat == 1 ? 2 : 1)) * (s->frameMbsOnly ? 1 : 2);
        // 64-bit arithmetic keeps large crop values from overflowing.
        int64_t w = width - cropX * (int64_t{left} + right);
        int64_t h = height - cropY * (int64_t{top} + bottom);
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
            // Id 255 carries an explicit ratio, and ids below 17 index the table. Other ids leave
            // the stored ratio unchanged, and a zero term becomes 1:1.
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
        // A zero tick or time scale drops the timing, so no zero term reaches the frame duration.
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
            // Skips the motion vector boundary flag and four size and vector-length limits that
            // come before the reorder and buffering counts.
            r.Flag();
            r.Ue();
            r.Ue();
            r.Ue();
            r.Ue();
            const uint32_t reorder = r.Ue(), buffering = r.Ue();
            if (reorder > 16 || buffering > 16) {
                *error = "invalid reordering depth in the sequence parameter set";
                return false;
            }
            s->maxNumReorderFrames = static_cast<int>(reorder);
            s->maxDecFrameBuffering = static_cast<int>(buffering);
        }
    }
    // Every read above yields zeros once the payload is exhausted, so this one check reports any
    // of them.
    if (r.Overrun()) {
        *error = "truncated sequence parameter set";
        return false;
    }
    return true;
}

bool ParsePps(const std::vector<uint8_t>& nal, Pps* p, std::string* error) {
    // Only the first 256 payload bytes are unescaped; if the fields read need more, Overrun
    // reports the PPS as invalid.
    std::vector<uint8_t> rbsp = Unescape(nal.data(), nal.size(), 256);
    BitReader r(rbsp, 1);
    const uint32_t id = r.Ue(), spsId = r.Ue();
    if (id > 255 || spsId > 31) {
        *error = "invalid picture parameter set";
        return false;
    }
    p->id = static_cast<int>(id);
    p->spsId = static_cast<int>(spsId);
    p->entropyCodingMode = r.Flag();
    p->bottomFieldPicOrderInFramePresent = r.Flag();
    // num_slice_groups_minus1 must be zero.
    if (r.Ue() != 0) {
        *error = "H.264 slice groups (FMO) are not supported";
        return false;
    }
    const uint32_t l0 = r.Ue(), l1 = r.Ue();  // num_ref_idx_l*_default_active_minus1: 0..31
    if (l0 > 31 || l1 > 31) {
        *error = "invalid picture parameter set";
        return false;
    }
    p->numRefIdxL0 = static_cast<int>(l0) + 1;
    p->numRefIdxL1 = static_cast<int>(l1) + 1;
    p->weightedPred = r.Flag();
    p->weightedBipredIdc = r.U(2);
    // pic_init_qp_minus26, pic_init_qs_minus26 and chroma_qp_index_offset are not needed.
    r.Se();
    r.Se();
    r.Se();
    p->deblockingFilterControlPresent = r.Flag();
    r.Flag();  // constrained_intra_pred_flag
    p->redundantPicCntPresent = r.Flag();
    if (r.Overrun()) {
        *error = "invalid picture parameter set";
        return false;
    }
    return true;
}

SliceResult ParseSliceHeader(const std::vector<uint8_t>& nal, const SpsMap& spsMap,
                             const PpsMap& ppsMap, SliceHeader* s) {
    // At most kSliceHeaderBytes of payload are read; a longer header ends as kTruncated.
    std::vector<uint8_t> rbsp = Unescape(nal.data(), nal.size(), kSliceHeaderBytes);
    BitReader r(rbsp, 1);
    s->nalType = nal[0] & 0x1f;
    s->nalRefIdc = (nal[0] >> 5) & 3;
    const int refIdc = s->nalRefIdc;
    const uint32_t firstMb = r.Ue(), sliceType = r.Ue(), ppsId = r.Ue();
    if (firstMb > kMaxMacroblocks || sliceType > 9 || ppsId > 255) {
        return SliceResult::kInvalid;
    }
    s->firstMb = static_cast<int>(firstMb);
    s->sliceType = static_cast<int>(sliceType % 5);
    s->ppsId = static_cast<int>(ppsId);
    auto pi = ppsMap.find(s->ppsId);
    if (pi == ppsMap.end()) {
        return SliceResult::kMissingPps;
    }
    const Pps& pps = *pi->second;
    auto si = spsMap.find(pps.spsId);
    if (si == spsMap.end()) {
        return SliceResult::kMissingSps;
    }
    const Sps& sps = *si->second;
    // colour_plane_id.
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
    // Field pictures are rejected as soon as fieldPic is known.
    if (s->fieldPic) {
        return SliceResult::kFieldPicture;
    }
    if (s->IsIdr()) {
        const uint32_t idrPicId = r.Ue();
        if (idrPicId > 65535) {
            return SliceResult::kInvalid;
        }
        s->idrPicId = static_cast<int>(idrPicId);
    }
    // Which POC fields are present depends on the SPS POC type and the PPS flag; the caller
    // compares them to split pictures.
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
        const uint32_t cnt = r.Ue();
        if (cnt > 127) {
            return SliceResult::kInvalid;
        }
        s->redundantPicCnt = static_cast<int>(cnt);
    }
    // After folding, 0 is P, 1 B, 2 I, 3 SP and 4 SI; SP counts as P below.
    bool isB = s->sliceType == 1;
    bool isP = s->sliceType == 0 || s->sliceType == 3;
    if (isB) {
        r.Flag();  // direct_spatial_mv_pred_flag
    }
    int l0 = pps.numRefIdxL0, l1 = pps.numRefIdxL1;
    // An override replaces the PPS default list sizes, which the weight table needs.
    if (isP || isB) {
        if (r.Flag()) {
            const uint32_t n0 = r.Ue(), n1 = isB ? r.Ue() : 0;
            if (n0 > 31 || n1 > 31) {
                return SliceResult::kInvalid;
            }
            l0 = static_cast<int>(n0) + 1;
            if (isB) {
                l1 = static_cast<int>(n1) + 1;
            }
        }
    }
    if (s->sliceType != 2 && s->sliceType != 4) {
        SkipRefPicListModification(r);
        if (isB) {
            SkipRefPicListModification(r);
        }
    }
    // A weight table is present for weighted P and SP slices and for explicit (idc 1)
    // bi-prediction in B slices. It starts with the luma log2 denominator and, when there is
    // chroma, the chroma one.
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
    // dec_ref_pic_marking appears only in reference pictures: two flags for IDR, else an optional
    // list of operations ending with 0, read at most 100 times.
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
                // Operation 5 is recorded for the picture order count; the other operations only
                // have their arguments read.
                if (op == 5) {
                    s->mmco5 = true;
                }
                // Operations 1 and 3 take difference_of_pic_nums_minus1, 2 takes
                // long_term_pic_num, 3 and 6 take long_term_frame_idx, and 4 takes
                // max_long_term_frame_idx_plus1.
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
    // The rest of the header: CABAC table, quantiser and deblocking (all within their ranges).
    if (pps.entropyCodingMode && s->sliceType != 2 && s->sliceType != 4 && r.Ue() > 2) {
        return SliceResult::kInvalid;
    }
    const int32_t qpDelta = r.Se();
    if (qpDelta < -87 || qpDelta > 77) {
        return SliceResult::kInvalid;
    }
    if (s->sliceType == 3 || s->sliceType == 4) {
        if (s->sliceType == 3) {
            r.Flag();  // sp_for_switch_flag
        }
        const int32_t qsDelta = r.Se();
        if (qsDelta < -51 || qsDelta > 51) {
            return SliceResult::kInvalid;
        }
    }
    // disable_deblocking_filter_idc lies in 0..2; the two offsets are present unless it is 1.
    if (pps.deblockingFilterControlPresent) {
        const uint32_t disable = r.Ue();
        if (disable > 2) {
            return SliceResult::kInvalid;
        }
        if (disable != 1) {
            const int32_t alpha = r.Se(), beta = r.Se();
            if (alpha < -6 || alpha > 6 || beta < -6 || beta > 6) {
                return SliceResult::kInvalid;
            }
        }
    }
    // Range checks come first, so a short header whose zero reads pass them ends here as
    // kTruncated.
    if (r.Overrun()) {
        return SliceResult::kTruncated;
    }
    return SliceResult::kOk;
}

}  // namespace tv::h264
