#pragma once

#include <cstddef>
#include <string>

#include "frameserver/Clip.h"

namespace tv::test {

// The three planes of a frame, row after row, without stride padding.
inline std::string Rows(const fs::Frame& f) {
    std::string out;
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < f.PlaneHeight(p); ++y)
            out.append(
                reinterpret_cast<const char*>(f.data[p]) + static_cast<ptrdiff_t>(y) * f.stride[p],
                f.PlaneWidth(p));
    return out;
}

}  // namespace tv::test
