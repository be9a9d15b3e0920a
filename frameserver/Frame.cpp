#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "frameserver/Clip.h"

namespace tv::fs {

namespace {

// Picture buffers given back by frames that are done, handed out again to the next frame of
// the same size. A stream of frames then reuses a few buffers instead of mapping fresh memory
// (and faulting its pages in) for every picture. Frames are made on one thread and released on
// another, hence the lock.
class BufferPool {
  public:
    static constexpr size_t kKeep = 4;  // spare buffers held at most, of any sizes

    BufferPool() { free_.reserve(kKeep); }  // Give never allocates

    void* Take(size_t size) {
        {
            std::lock_guard<std::mutex> lock(m_);
            for (size_t i = free_.size(); i-- > 0;) {
                if (free_[i].size == size) {
                    void* b = free_[i].buffer;
                    free_.erase(free_.begin() + static_cast<ptrdiff_t>(i));
                    return b;
                }
            }
        }
        return std::aligned_alloc(64, size);
    }

    void Give(void* buffer, size_t size) {
        void* drop = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_);
            if (free_.size() >= kKeep) {
                // The longest unused spare goes (a size no longer asked for ends up there).
                drop = free_.front().buffer;
                free_.erase(free_.begin());
            }
            free_.push_back({buffer, size});
        }
        std::free(drop);
    }

  private:
    struct Spare {
        void* buffer;
        size_t size;
    };
    std::mutex m_;
    std::vector<Spare> free_;  // oldest first
};

BufferPool& Pool() {
    // Never destroyed: frames may still be released while the program exits.
    static BufferPool* pool = new BufferPool;
    return *pool;
}

}  // namespace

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
    void* buffer = Pool().Take(total);
    if (!buffer)
        throw FrameServerError("out of memory for a frame");
    frame->owner = std::shared_ptr<const void>(
        buffer, [total](const void* b) { Pool().Give(const_cast<void*>(b), total); });
    for (int p = 0; p < 3; ++p) {
        writable[p] = static_cast<uint8_t*>(buffer) + offsets[p];
        frame->data[p] = writable[p];
    }
    return frame;
}

}  // namespace tv::fs
