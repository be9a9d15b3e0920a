/*
 * Wraps the zimg library for 8-bit 4:2:0 frames. ZimgFormat gives the base format that callers
 * adjust. A ZimgGraph builds one resize or colour graph and its scratch buffer once, then runs it
 * on each frame through Process. ZimgInput makes a frame readable by such a graph by padding or
 * aligning it first. Every error is thrown as FrameServerError, with zimg's own message appended.
 */
#include "frameserver/Zimg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "frameserver/Clip.h"

namespace tv::fs {

std::string ZimgLastError() {
    // A zero-filled buffer keeps the result a terminated string even when zimg writes nothing.
    char buf[512] = {0};
    zimg_get_last_error(buf, sizeof buf);
    return buf;
}

// The matrix, primaries and transfer keep zimg's defaults here, so a caller that converts colours
// must set them itself.
zimg_image_format ZimgFormat(unsigned width, unsigned height) {
    zimg_image_format f;
    zimg_image_format_default(&f, ZIMG_API_VERSION);
    f.width = width;
    f.height = height;
    f.pixel_type = ZIMG_PIXEL_BYTE;
    f.color_family = ZIMG_COLOR_YUV;
    f.subsample_w = 1;
    f.subsample_h = 1;
    f.depth = 8;
    f.pixel_range = ZIMG_RANGE_LIMITED;
    f.chroma_location = ZIMG_CHROMA_LEFT;
    return f;
}

// A throwing constructor runs no destructor, so each failure path frees the graph it has already
// built before it throws.
ZimgGraph::ZimgGraph(const zimg_image_format& src, const zimg_image_format& dst,
                     const std::string& what)
    : what_(what) {
    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    params.resample_filter = ZIMG_RESIZE_SPLINE64;
    params.resample_filter_uv = ZIMG_RESIZE_SPLINE64;
    // zimg leaves out its 512-bit kernels unless asked; they give the same pixels as the 256-bit
    // ones (compared byte for byte) in far less time.
    params.cpu_type = ZIMG_CPU_AUTO_64B;
    graph_ = zimg_filter_graph_build(&src, &dst, &params);
    if (!graph_)
        throw FrameServerError(what + ": " + ZimgLastError());
    size_t tmpSize = 0;
    if (zimg_filter_graph_get_tmp_size(graph_, &tmpSize) != ZIMG_ERROR_SUCCESS) {
        zimg_filter_graph_free(graph_);
        throw FrameServerError(what + ": " + ZimgLastError());
    }
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up: a
    // tmpSize of 100 becomes 128.
    tmp_ = std::aligned_alloc(64, (tmpSize + 63) & ~size_t{63});
    // A tmpSize of 0 asks for 0 bytes, which may give null; that case is not treated as a failure.
    if (!tmp_ && tmpSize) {
        zimg_filter_graph_free(graph_);
        throw FrameServerError(what + ": out of memory");
    }
}

ZimgGraph::~ZimgGraph() {
    zimg_filter_graph_free(graph_);
    std::free(tmp_);
}

void ZimgGraph::Process(const void* const src[3], const ptrdiff_t srcStride[3], void* const dst[3],
                        const ptrdiff_t dstStride[3]) {
    zimg_image_buffer_const in;
    zimg_image_buffer out;
    in.version = ZIMG_API_VERSION;
    out.version = ZIMG_API_VERSION;
    // zimg buffers have four planes; the fourth is left empty. A mask of ZIMG_BUFFER_MAX marks
    // each buffer as holding the whole image.
    for (int p = 0; p < 4; ++p) {
        in.plane[p].data = p < 3 ? src[p] : nullptr;
        in.plane[p].stride = p < 3 ? srcStride[p] : 0;
        in.plane[p].mask = ZIMG_BUFFER_MAX;
        out.plane[p].data = p < 3 ? dst[p] : nullptr;
        out.plane[p].stride = p < 3 ? dstStride[p] : 0;
        out.plane[p].mask = ZIMG_BUFFER_MAX;
    }
    if (zimg_filter_graph_process(graph_, &in, &out, tmp_, nullptr, nullptr, nullptr, nullptr) !=
        ZIMG_ERROR_SUCCESS)
        throw FrameServerError(what_ + ": " + ZimgLastError());
}

ZimgInput::ZimgInput(FramePtr frame, int padW, int padH) : frame_(std::move(frame)) {
    // The frame is used in place only when it already has the padded size and every plane pointer
    // and stride is 64-byte aligned.
    bool direct = frame_->width == padW && frame_->height == padH;
    for (int p = 0; p < 3; ++p)
        direct = direct && IsAligned(frame_->data[p], frame_->stride[p]);
    if (!direct) {
        const Frame& src = *frame_;
        uint8_t* dst[3];
        auto copy = NewFrame(padW, padH, dst);
        for (int p = 0; p < 3; ++p) {
            const int w = src.PlaneWidth(p), h = src.PlaneHeight(p);
            const int pw = copy->PlaneWidth(p), ph = copy->PlaneHeight(p);
            // Rows past the source's last row repeat that row, and columns past its last column
            // repeat its last pixel. A 1919x1081 luma plane padded to 1920x1082 gets row 1081
            // copied from row 1080, and column 1919 from column 1918.
            for (int y = 0; y < ph; ++y) {
                const uint8_t* s =
                    src.data[p] + static_cast<ptrdiff_t>(std::min(y, h - 1)) * src.stride[p];
                uint8_t* d = dst[p] + static_cast<ptrdiff_t>(y) * copy->stride[p];
                std::memcpy(d, s, w);
                for (int x = w; x < pw; ++x)
                    d[x] = s[w - 1];
            }
        }
        frame_ = std::move(copy);
    }
    for (int p = 0; p < 3; ++p) {
        data[p] = frame_->data[p];
        stride[p] = frame_->stride[p];
    }
}

}  // namespace tv::fs
