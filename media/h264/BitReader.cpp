/*
 * Copies a NAL unit's bytes, dropping each 03 that follows two zeros. The runs between such bytes
 * are found with memchr, and copying stops at limit bytes of output.
 */
#include "media/h264/BitReader.h"

#include <algorithm>
#include <cstring>

namespace tv::h264 {

// Runs between emulation prevention bytes are copied whole.
std::vector<uint8_t> Unescape(const uint8_t* p, size_t n, size_t limit) {
    std::vector<uint8_t> out;
    // e.g. limit 256 reads at most 387 input bytes.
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
            // k >= i + 2 keeps both zeros inside the current run, so the byte right after a
            // dropped 03 is never dropped itself.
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

}  // namespace tv::h264
