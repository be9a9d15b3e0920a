/*
 * Tests the H.264 parsing pieces against input built bit by bit. The local BitWriter writes fixed
 * fields and Exp-Golomb codes, then closes a NAL unit with a stop bit and emulation prevention
 * bytes. That output goes through Unescape and BitReader, or through ParseSps, ParsePps and
 * ParseSliceHeader. The parsed SPS and slice headers then drive PocCounter, whose state carries
 * from one picture to the next, so pictures must be fed in decoding order to a fresh counter per
 * sequence. ReorderBuffer is checked on its own with a list of counts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "media/h264/BitReader.h"
#include "media/h264/ParameterSets.h"
#include "media/h264/PictureOrder.h"

namespace tv::h264 {
namespace {

// Builds NAL units bit by bit: fixed fields and Exp-Golomb codes, then the stop bit, with
// emulation prevention bytes inserted as an encoder would.
class BitWriter {
  public:
    // The header byte is stored whole and bits_ stays 0, so the first Bit call opens a new byte
    // after it.
    explicit BitWriter(uint8_t header) : bytes_{header} {}
    // Writes the low n bits of v, most significant first; n of 0 writes nothing.
    BitWriter& U(int n, uint32_t v) {
        for (int i = n - 1; i >= 0; --i)
            Bit((v >> i) & 1);
        return *this;
    }
    BitWriter& Flag(bool b) { return U(1, b ? 1 : 0); }
    // Writes len zeros and then v+1 in len+1 bits, where len is the index of the highest set bit
    // of v+1. Example: v=7 gives x=8 and len=3, so the code is 000 then 1000.
    BitWriter& Ue(uint32_t v) {
        const uint32_t x = v + 1;
        int len = 0;
        while ((x >> len) > 1)
            ++len;
        U(len, 0);
        return U(len + 1, x);
    }
    // Maps positive v to 2v-1 and zero or negative v to -2v, so 1 becomes 1, -1 becomes 2 and -300
    // becomes 600.
    BitWriter& Se(int32_t v) { return Ue(v > 0 ? 2u * v - 1 : 2u * static_cast<uint32_t>(-v)); }
    std::vector<uint8_t> Nal() {
        // The stop bit is written even when the data already ends on a byte boundary; it then
        // fills a byte of its own.
        Bit(1);
        while (bits_ % 8)
            Bit(0);
        std::vector<uint8_t> out;
        int zeros = 0;
        // The scan includes the header byte. After two zero bytes, any byte of 0 to 3 gets a 3 in
        // front, so 00 00 01 leaves as 00 00 03 01. The zero count restarts after each inserted 3.
        for (uint8_t b : bytes_) {
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

  private:
    // Sets the bit at position 7 - bits_%8 of the last byte and opens a zeroed byte every 8 bits;
    // b must be 0 or 1.
    void Bit(uint32_t b) {
        if (bits_ % 8 == 0)
            bytes_.push_back(0);
        bytes_.back() |= static_cast<uint8_t>(b << (7 - bits_ % 8));
        ++bits_;
    }
    std::vector<uint8_t> bytes_;
    int bits_ = 0;
};

// A 3 is dropped only after two zero bytes, and that also holds at the very end. In the second
// case the last 3 is kept because dropping the previous one restarted the zero count. One zero
// before a 3 changes nothing.
TEST(H264BitsTest, UnescapeDropsOnlyEmulationPreventionBytes) {
    struct Case {
        std::vector<uint8_t> in, out;
    };
    for (const Case& c :
         {Case{{0, 0, 3, 1}, {0, 0, 1}}, Case{{0, 0, 3, 0, 0, 3, 3}, {0, 0, 0, 0, 3}},
          Case{{0, 3, 0, 3}, {0, 3, 0, 3}}, Case{{5, 0, 0, 3}, {5, 0, 0}}})
        EXPECT_EQ(Unescape(c.in.data(), c.in.size(), 100), c.out);
}

TEST(H264BitsTest, ReadsFixedFieldsAndExpGolombCodes) {
    BitWriter w(0x67);
    // 254 and 65535 need long codes: 65535 takes 16 leading zeros and 17 value bits.
    const std::vector<uint32_t> ue = {0, 1, 2, 7, 254, 65535};
    const std::vector<int32_t> se = {0, 1, -1, 17, -300};
    w.U(5, 21);
    for (uint32_t v : ue)
        w.Ue(v);
    for (int32_t v : se)
        w.Se(v);
    const std::vector<uint8_t> nal = w.Nal();
    std::vector<uint8_t> rbsp = Unescape(nal.data(), nal.size(), nal.size());
    BitReader r(rbsp, 1);
    EXPECT_EQ(r.U(5), 21u);
    for (uint32_t v : ue)
        EXPECT_EQ(r.Ue(), v);
    for (int32_t v : se)
        EXPECT_EQ(r.Se(), v);
    EXPECT_FALSE(r.Overrun());
    // After the last code, only the stop bit and its padding remain (fewer than 8 bits), so 32
    // more bits must overrun.
    r.U(32);
    EXPECT_TRUE(r.Overrun());
}

// A baseline SPS of 320x240 without VUI, with the given picture order count type.
std::vector<uint8_t> BaselineSps(int pocType) {
    BitWriter w(0x67);
    w.U(8, 66).U(8, 0).U(8, 30).Ue(0);  // profile, constraints, level, id
    w.Ue(0);                            // log2_max_frame_num - 4
    w.Ue(pocType);
    // Type 0 carries log2_max_pic_order_cnt_lsb_minus4, here 2.
    if (pocType == 0)
        w.Ue(2);
    if (pocType == 1)
        w.Flag(false).Se(-1).Se(0).Ue(2).Se(2).Se(4);  // offsets for ref frames: 2, 4
    w.Ue(1).Flag(false);                               // max refs, gaps
    // Dimensions are in 16-pixel macroblocks: (19+1)*16 = 320 and (14+1)*16 = 240.
    w.Ue(19).Ue(14).Flag(true).Flag(true);             // 20x15 macroblocks, frames only
    w.Flag(false).Flag(false);                         // no cropping, no VUI
    return w.Nal();
}

TEST(H264ParameterSetsTest, SpsWithoutVuiHasNoTimingAndKeepsItsOrderRules) {
    for (int type : {0, 1, 2}) {
        Sps s;
        std::string error;
        ASSERT_TRUE(ParseSps(BaselineSps(type), &s, &error)) << error;
        EXPECT_EQ(s.profile, 66);
        EXPECT_EQ(s.width, 320);
        EXPECT_EQ(s.height, 240);
        EXPECT_EQ(s.pocType, type);
        EXPECT_FALSE(s.timing);
        EXPECT_FALSE(s.bitstreamRestriction);
        if (type == 1) {
            EXPECT_EQ(s.offsetForNonRefPic, -1);
            EXPECT_EQ(s.offsetForRefFrame, (std::vector<int>{2, 4}));
        }
    }
}

TEST(H264ParameterSetsTest, SliceHeaderWithMmco5) {
    SpsMap sps;
    PpsMap pps;
    std::string error;
    sps[0] = std::make_shared<Sps>();
    ASSERT_TRUE(ParseSps(BaselineSps(1), sps[0].get(), &error)) << error;
    BitWriter p(0x68);
    // The SPS id 0 here must match the map key, because the slice header reaches the SPS through
    // this PPS.
    p.Ue(0).Ue(0).Flag(false).Flag(false).Ue(0).Ue(0).Ue(0);  // ids, CAVLC, no FMO, refs
    // No weighted prediction, zero QP offsets, and no deblocking control, constrained intra or
    // redundant picture count flags; so the slice header ends after slice_qp_delta.
    p.Flag(false).U(2, 0).Se(0).Se(0).Se(0).Flag(false).Flag(false).Flag(false);
    pps[0] = std::make_shared<Pps>();
    ASSERT_TRUE(ParsePps(p.Nal(), pps[0].get(), &error)) << error;

    BitWriter w(0x41);                           // nal_ref_idc 2, non-IDR slice
    // frame_num takes 4 bits because log2_max_frame_num_minus4 is 0. Slice type 5 means P, and the
    // test expects it stored as 0.
    w.Ue(0).Ue(5).Ue(0).U(4, 3);                 // first MB, P, PPS 0, frame_num 3
    // Present because the type 1 SPS has delta_pic_order_always_zero_flag false. There is no
    // second delta, because this is a frame and the PPS has no bottom field order flag.
    w.Se(-2);                                    // delta_pic_order_cnt[0]
    w.Flag(false).Flag(false);                   // no override, no list modification
    // The non-zero nal_ref_idc makes the marking present. A non-IDR slice starts it with the
    // adaptive flag, and MMCO 1 is followed by its difference_of_pic_nums_minus1.
    w.Flag(true).Ue(1).Ue(0).Ue(5).Ue(0).Ue(4);  // MMCO 1 (with its value), MMCO 5, end
    w.Se(0);                                     // slice_qp_delta
    SliceHeader s;
    ASSERT_EQ(ParseSliceHeader(w.Nal(), sps, pps, &s), SliceResult::kOk);
    EXPECT_EQ(s.sliceType, 0);
    EXPECT_EQ(s.frameNum, 3);
    EXPECT_EQ(s.deltaPoc0, -2);
    EXPECT_EQ(s.nalRefIdc, 2);
    EXPECT_TRUE(s.mmco5);

    BitWriter missing(0x41);
    // PPS id 7 is not in the map, so parsing stops there with kMissingPps; the rest of the header
    // is never written.
    missing.Ue(0).Ue(5).Ue(7);
    EXPECT_EQ(ParseSliceHeader(missing.Nal(), sps, pps, &s), SliceResult::kMissingPps);
}

struct Frame {
    int frameNum;
    bool ref;
    bool idr;
    bool mmco5;
    int expectedPoc;
};

// Feeds the frames in order through one fresh PocCounter. poc starts at -99 so a count that was
// never written shows in the result; other header fields keep their defaults.
std::vector<int> Pocs(const Sps& sps, const std::vector<Frame>& frames, std::vector<bool>* resets) {
    PocCounter counter;
    std::vector<int> pocs;
    for (const Frame& f : frames) {
        SliceHeader s;
        s.nalType = f.idr ? 5 : 1;
        s.nalRefIdc = f.ref ? 1 : 0;
        s.frameNum = f.frameNum;
        s.mmco5 = f.mmco5;
        int poc = -99;
        bool reset = false;
        counter.Compute(s, sps, &poc, &reset);
        pocs.push_back(poc);
        resets->push_back(reset);
    }
    return pocs;
}

TEST(H264PictureOrderTest, CountsTypes1And2AndRestartsAfterMmco5) {
    struct Case {
        int pocType;
        std::vector<Frame> frames;
    };
    // Type 1 worked through: frame 2 gives 2+4 = 6. The non-reference frame 3 counts as frame 2
    // and gets 6-1 = 5. The reference frame 3 starts the second cycle: 6+2 = 8.
    const std::vector<Case> cases = {
        // Type 2: twice the frame number, one less for a non-reference frame.
        {2,
         {{0, true, true, false, 0},
          {1, true, false, false, 2},
          {2, false, false, false, 3},
          {2, true, false, true, 0},  // MMCO 5: counts from zero again
          {1, true, false, false, 2}}},
        // Type 1: cycles of offsets 2 and 4, -1 for non-reference frames.
        {1,
         {{0, true, true, false, 0},
          {1, true, false, false, 2},
          {2, true, false, false, 6},
          {3, false, false, false, 5},
          {3, true, false, false, 8},
          {4, true, false, true, 0},  // MMCO 5
          {1, true, false, false, 2}}},
    };
    for (const Case& c : cases) {
        Sps sps;
        std::string error;
        ASSERT_TRUE(ParseSps(BaselineSps(c.pocType), &sps, &error)) << error;
        std::vector<bool> resets;
        const std::vector<int> pocs = Pocs(sps, c.frames, &resets);
        for (size_t i = 0; i < c.frames.size(); ++i) {
            EXPECT_EQ(pocs[i], c.frames[i].expectedPoc) << "type " << c.pocType << " frame " << i;
            EXPECT_EQ(resets[i], c.frames[i].idr || c.frames[i].mmco5) << i;
        }
    }
}

// SPS fields outside the ranges of the standard are refused, not computed with: they would
// shift by negative or huge amounts and overflow the picture order arithmetic.
TEST(H264ParameterSetsTest, SpsFieldsOutOfRangeAreRefused) {
    // The fields of a High profile SPS from chroma_format_idc to max_num_ref_frames.
    auto high = [](uint32_t depthMinus8, int32_t scalingDelta) {
        // Writes chroma_format_idc 1, the given luma bit depth, a chroma bit depth of 0 and no
        // transform bypass.
        return [=](BitWriter& w) {
            w.Ue(1).Ue(depthMinus8).Ue(0).Flag(false);  // 4:2:0, bit depths, no bypass
            w.Flag(scalingDelta != 0);                  // seq_scaling_matrix_present_flag
            if (scalingDelta != 0) {
                // The first 4x4 list holds 16 deltas, this one and 15 zeros. The other seven lists
                // of 4:2:0 are marked absent. A delta of 200 lies outside -128..127.
                w.Flag(true).Se(scalingDelta);  // the first list, one delta
                for (int i = 0; i < 15; ++i)
                    w.Se(0);
                for (int i = 1; i < 8; ++i)
                    w.Flag(false);
            }
            w.Ue(0).Ue(2).Ue(2);  // log2_max_frame_num - 4, POC type 2, two reference frames
        };
    };
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = [&] {
        std::vector<std::pair<const char*, std::vector<uint8_t>>> out;
        // Wraps a body in the SPS fields before and after it: the profile, the level, the gaps
        // flag, the 20x15 frame size, no cropping and no VUI.
        auto sps = [](uint8_t profile, const std::function<void(BitWriter&)>& body) {
            BitWriter w(0x67);
            w.U(8, profile).U(8, 0).U(8, 30).Ue(0);
            body(w);
            w.Flag(false).Ue(19).Ue(14).Flag(true).Flag(true).Flag(false).Flag(false);
            return w.Nal();
        };
        out.push_back({"bit depth 15", sps(100, high(7, 0))});
        out.push_back({"bit depth 2^32+7", sps(100, high(0xfffffff0u, 0))});
        out.push_back({"scaling delta 200", sps(100, high(0, 200))});
        out.push_back({"scaling delta -2^31+1", sps(100, high(0, -2147483647))});
        out.push_back(
            {"log2_max_frame_num 17", sps(66, [](BitWriter& w) { w.Ue(13).Ue(2).Ue(1); })});
        // 0xfffffffc plus the 4 that the parser adds wraps a 32-bit value to 0.
        out.push_back({"log2_max_frame_num wraps to 0",
                       sps(66, [](BitWriter& w) { w.Ue(0xfffffffcu).Ue(2).Ue(1); })});
        out.push_back(
            {"log2_max_poc_lsb 17", sps(66, [](BitWriter& w) { w.Ue(0).Ue(0).Ue(13).Ue(1); })});
        out.push_back({"log2_max_poc_lsb wraps to 0",
                       sps(66, [](BitWriter& w) { w.Ue(0).Ue(0).Ue(0xfffffffcu).Ue(1); })});
        out.push_back({"max_num_ref_frames 2^31",
                       sps(66, [](BitWriter& w) { w.Ue(0).Ue(2).Ue(0x80000000u); })});
        return out;
    }();
    // Each SPS must fail and also leave a non-empty message.
    for (const auto& [what, nal] : cases) {
        Sps s;
        std::string error;
        EXPECT_FALSE(ParseSps(nal, &s, &error)) << what;
        EXPECT_NE(error, "") << what;
    }
}

// Picture order counts whose arithmetic leaves the 32-bit range the standard allows (type 1
// cycles of large offsets, type 0 and 2 counts that grow past it) are refused, computed in 64
// bits first.
TEST(H264PictureOrderTest, CountsBeyondTheirRangeAreRefused) {
    Sps type1;
    type1.pocType = 1;
    // Already the first three offsets, each INT_MAX, add up to more than 32 bits.
    type1.offsetForRefFrame = std::vector<int>(255, 2147483647);
    type1.offsetForNonRefPic = -2147483647;
    type1.offsetForTopToBottomField = 2147483647;
    Sps type2;
    type2.pocType = 2;
    // Each return of frame_num from 65535 to 0 counts as a wrap and adds 65536 to the offset.
    // Twice that offset passes 2^31 after about 16384 wraps, well within the 1 << 16 pictures
    // allowed.
    type2.log2MaxFrameNum = 16;
    Sps type0;
    type0.pocType = 0;
    // With a 65536 range, a drop from 43690 to 0 counts as a wrap forward, so the count grows by
    // 65536 every three pictures.
    type0.log2MaxPocLsb = 16;

    struct Case {
        const char* what;
        const Sps* sps;
        int frames;  // pictures counted before the one that must be refused
        std::function<void(int, SliceHeader&)> picture;
    };
    const std::vector<Case> cases = {
        {"type 1, one cycle of maximal offsets", &type1, 1,
         [](int i, SliceHeader& s) {
             s.nalType = i == 0 ? 5 : 1;
             s.frameNum = i == 0 ? 0 : 3;
         }},
        {"type 1, delta_pic_order_cnt beyond the range", &type1, 1,
         [](int i, SliceHeader& s) {
             s.nalType = i == 0 ? 5 : 1;
             s.frameNum = 0;
             // The non-reference offset and this delta are both -INT_MAX, so their sum is about
             // -2^32.
             s.deltaPoc0 = i == 0 ? 0 : -2147483647;
             s.nalRefIdc = 0;
         }},
        {"type 2, frame numbers that wrap again and again", &type2, 1 << 16,
         [](int i, SliceHeader& s) {
             s.nalType = i == 0 ? 5 : 1;
             s.frameNum = i % 2 == 0 ? 0 : 65535;
         }},
        {"type 0, order count lsb that wraps again and again", &type0, 1 << 17,
         [](int i, SliceHeader& s) {
             s.nalType = i == 0 ? 5 : 1;
             s.pocLsb = (i % 3) * 21845;
         }},
    };
    for (const Case& c : cases) {
        PocCounter counter;
        bool refused = false;
        int i = 0;
        // Stops at the first refusal, or after frames+1 pictures. nalRefIdc is set before the
        // case's lambda runs, so a case can override it.
        for (; i <= c.frames && !refused; ++i) {
            SliceHeader s;
            s.nalRefIdc = 1;
            c.picture(i, s);
            int poc = 0;
            bool reset = false;
            refused = !counter.Compute(s, *c.sps, &poc, &reset);
        }
        EXPECT_TRUE(refused) << c.what;
    }
}

TEST(H264PictureOrderTest, ReorderBufferShowsFramesByCountWithinItsDepth) {
    // Timestamps 0..8 are pushed in decoding order and written back in count order: the frame with
    // count 8 ranks fifth of the nine, so it gets 4.
    const std::vector<int> pocs = {0, 8, 4, 2, 6, 16, 12, 10, 14};
    std::vector<int64_t> pts(pocs.size(), -1);
    ReorderBuffer buffer(3);
    for (size_t i = 0; i < pocs.size(); ++i)
        buffer.Push(static_cast<int64_t>(i), pocs[i], &pts[i]);
    // Flush hands out the timestamps of frames still held, which would otherwise stay -1.
    buffer.Flush();
    EXPECT_EQ(pts, (std::vector<int64_t>{0, 4, 2, 1, 3, 8, 6, 5, 7}));
    EXPECT_FALSE(buffer.OrderError());

    std::vector<int64_t> shallow(pocs.size(), -1);
    // With depth 1, the frame with count 2 arrives after 8 and 4 have gone out, which sets the
    // order error.
    ReorderBuffer tooShallow(1);
    for (size_t i = 0; i < pocs.size(); ++i)
        tooShallow.Push(static_cast<int64_t>(i), pocs[i], &shallow[i]);
    tooShallow.Flush();
    EXPECT_TRUE(tooShallow.OrderError());
}

}  // namespace
}  // namespace tv::h264
