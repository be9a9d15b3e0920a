#pragma once

#include <zimg.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "frameserver/Clip.h"

namespace tv::fs {

// One zimg filter graph (resize and format conversion) with its scratch buffer.
// Buffers handed to Process must be 64-byte aligned, strides too (zimg may use AVX-512).
class ZimgGraph {
  public:
    // Throws FrameServerError naming what when zimg refuses the formats.
    ZimgGraph(const zimg_image_format& src, const zimg_image_format& dst, const std::string& what);
    ~ZimgGraph();
    ZimgGraph(const ZimgGraph&) = delete;
    ZimgGraph& operator=(const ZimgGraph&) = delete;

    void Process(const void* const src[3], const ptrdiff_t srcStride[3], void* const dst[3],
                 const ptrdiff_t dstStride[3]);

  private:
    zimg_filter_graph* graph_ = nullptr;
    void* tmp_ = nullptr;
    std::string what_;
};

// A format with zimg's defaults for an image of the given size.
zimg_image_format ZimgFormat(unsigned width, unsigned height);

// Text of zimg's last error.
std::string ZimgLastError();

constexpr size_t kZimgAlign = 64;

inline bool IsAligned(const void* p, ptrdiff_t stride) {
    return reinterpret_cast<uintptr_t>(p) % kZimgAlign == 0 && stride % kZimgAlign == 0;
}

// A frame's planes as a graph of padW x padH reads them: the frame itself when it has that size
// and aligned planes, otherwise a copy padded to that size by repeating its last column and row.
class ZimgInput {
  public:
    ZimgInput(FramePtr frame, int padW, int padH);
    const void* data[3];
    ptrdiff_t stride[3];

  private:
    FramePtr frame_;  // the frame or its padded copy, kept alive for data
};

}  // namespace tv::fs
