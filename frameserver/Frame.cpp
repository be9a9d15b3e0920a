#include <cstdlib>
#include <cstring>

#include "frameserver/Clip.h"

namespace tv::fs {

std::shared_ptr<Frame> NewFrame(int width, int height, uint8_t* writable[3]) {
    auto frame = std::make_shared<Frame>();
    frame->width = width;
    frame->height = height;
    size_t offsets[3];
    size_t total = 0;
    for (int p = 0; p < 3; ++p) {
        int stride = (frame->PlaneWidth(p) + 63) & ~63;
        frame->stride[p] = stride;
        offsets[p] = total;
        // One spare row, so that filters may read a padded row past the end.
        total += static_cast<size_t>(stride) * (frame->PlaneHeight(p) + 1);
    }
    void* buffer = std::aligned_alloc(64, total);
    if (!buffer)
        throw FrameServerError("out of memory for a frame");
    frame->owner =
        std::shared_ptr<const void>(buffer, [](const void* b) { std::free(const_cast<void*>(b)); });
    for (int p = 0; p < 3; ++p) {
        writable[p] = static_cast<uint8_t*>(buffer) + offsets[p];
        frame->data[p] = writable[p];
    }
    return frame;
}

}  // namespace tv::fs
