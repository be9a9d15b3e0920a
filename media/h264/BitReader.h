#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tv::h264 {

// The payload of a NAL unit without its emulation prevention bytes (the 03 of 00 00 03), at
// most limit bytes of it.
std::vector<uint8_t> Unescape(const uint8_t* p, size_t n, size_t limit);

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

}  // namespace tv::h264
