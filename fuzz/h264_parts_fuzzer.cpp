// The parts of the H.264 reader on NAL units in memory: unescaping, the bit reader, SPS, PPS
// and slice header parsing, the picture order counter and the reorder buffer. The input is
// split at 00 00 01 like a stream.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "media/h264/BitReader.h"
#include "media/h264/ParameterSets.h"
#include "media/h264/PictureOrder.h"

using namespace tv::h264;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tv::fuzz::Pieces pieces(data, size, std::string_view("\0\0\1", 3));
    SpsMap sps;
    PpsMap pps;
    PocCounter counter;
    // The buffer's size argument, 0 to 16, varies with the input's length.
    ReorderBuffer reorder(static_cast<int>(size % 17));
    // Push receives a raw pointer, so each slot lives on the heap, where the vector's growth
    // cannot move it.
    std::vector<std::unique_ptr<int64_t>> slots;
    int64_t decodeIndex = 0;
    std::string_view piece;
    while (pieces.Next(&piece)) {
        if (piece.empty())
            continue;
        const std::vector<uint8_t> nal(piece.begin(), piece.end());
        std::string error;
        // The low five bits of the first byte are the NAL unit type: 7 SPS, 8 PPS, 1 and 5 slices.
        switch (nal[0] & 0x1f) {
            case 7: {
                auto s = std::make_shared<Sps>();
                if (ParseSps(nal, s.get(), &error)) {
                    // A parsed SPS must have a positive picture size and log2MaxFrameNum at most
                    // 16.
                    if (s->width <= 0 || s->height <= 0 || s->log2MaxFrameNum > 16)
                        __builtin_trap();
                    // A later SPS with the same id replaces the earlier one.
                    sps[s->id] = s;
                }
                break;
            }
            case 8: {
                auto p = std::make_shared<Pps>();
                if (ParsePps(nal, p.get(), &error))
                    pps[p->id] = p;
                break;
            }
            case 1:
            case 5: {
                SliceHeader s;
                if (ParseSliceHeader(nal, sps, pps, &s) != SliceResult::kOk)
                    break;
                int poc = 0;
                bool reset = false;
                // at() throws on a missing id, which the fuzzer reports as a crash.
                if (!counter.Compute(s, *sps.at(pps.at(s.ppsId)->spsId), &poc, &reset))
                    break;
                // The pictures held so far are flushed before the new one is pushed.
                if (reset)
                    reorder.Flush();
                slots.push_back(std::make_unique<int64_t>(-1));
                reorder.Push(decodeIndex++, poc, slots.back().get());
                break;
            }
            default: {
                // Any other unit is unescaped and read as exp-Golomb values and fields of 0 to 32
                // bits.
                std::vector<uint8_t> rbsp = Unescape(nal.data(), nal.size(), nal.size());
                BitReader r(rbsp, 1);
                // The loop ends only when the reader reports an overrun.
                while (!r.Overrun()) {
                    r.Se();
                    r.U(r.Ue() % 33);
                }
            }
        }
    }
    // The last flush must have written a non-negative place into every slot.
    reorder.Flush();
    for (const auto& slot : slots)
        if (*slot < 0)
            __builtin_trap();  // every picture got its place
    return 0;
}
