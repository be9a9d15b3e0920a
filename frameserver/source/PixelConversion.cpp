#include "frameserver/source/PixelConversion.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <cstdlib>
#include <cstring>

#include "media/AvObjects.h"

namespace tv::fs {

PictureConverter::PictureConverter(std::string path) : path_(std::move(path)) {}

PictureConverter::~PictureConverter() = default;

FramePtr PictureConverter::Convert(const AVFrame* f) {
    auto fmt = static_cast<AVPixelFormat>(f->format);
    if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) {
        // The decoder's own buffers, kept alive by a reference: no copy.
        std::shared_ptr<AVFrame> ref(av_frame_clone(f), av::FrameDeleter());
        if (!ref)
            throw FrameServerError("out of memory");
        auto out = std::make_shared<Frame>();
        out->width = f->width;
        out->height = f->height;
        for (int p = 0; p < 3; ++p) {
            out->data[p] = ref->data[p];
            out->stride[p] = ref->linesize[p];
        }
        out->owner = ref;
        return out;
    }
    return ConvertWithZimg(f, fmt);
}

FramePtr PictureConverter::ConvertWithZimg(const AVFrame* f, AVPixelFormat fmt) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    const std::string name = d ? d->name : "unknown";
    if (!d || (d->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM |
                           AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_FLOAT)))
        throw FrameServerError("\"" + path_ + "\": unsupported pixel format " + name);
    const int w = f->width, h = f->height;
    // zimg works on even sizes for 4:2:0: an odd picture is converted from a copy whose last
    // column and row repeat, and the frame then reports the true size.
    const int w2 = w + (w & 1), h2 = h + (h & 1);
    const bool odd = w2 != w || h2 != h;
    const void* src[3];
    ptrdiff_t srcStride[3];
    zimg_image_format in = ZimgFormat(w2, h2);
    const bool planar = (d->flags & AV_PIX_FMT_FLAG_PLANAR) && d->nb_components >= 3 &&
                        !(d->flags & AV_PIX_FMT_FLAG_PAL);
    if (planar) {
        const int depth = d->comp[0].depth;
        const int bytes = depth > 8 ? 2 : 1;
        in.pixel_type = depth > 8 ? ZIMG_PIXEL_WORD : ZIMG_PIXEL_BYTE;
        in.depth = depth;
        in.subsample_w = d->log2_chroma_w;
        in.subsample_h = d->log2_chroma_h;
        // FFmpeg stores planar RGB as G, B, R.
        const bool rgb = d->flags & AV_PIX_FMT_FLAG_RGB;
        const int order[3] = {rgb ? 2 : 0, rgb ? 0 : 1, rgb ? 1 : 2};
        if (rgb) {
            in.color_family = ZIMG_COLOR_RGB;
            in.pixel_range = ZIMG_RANGE_FULL;
        }
        for (int p = 0; p < 3; ++p) {
            const int q = order[p];
            src[p] = f->data[q];
            srcStride[p] = f->linesize[q];
            if (!odd && IsAligned(src[p], srcStride[p]))
                continue;
            // Some decoders hand out pictures inside their packets: copy those (and odd ones).
            const bool chroma = !rgb && p > 0;
            const int sw = chroma ? d->log2_chroma_w : 0, sh = chroma ? d->log2_chroma_h : 0;
            const int pw = AV_CEIL_RSHIFT(w, sw), ph = AV_CEIL_RSHIFT(h, sh);
            const int pw2 = AV_CEIL_RSHIFT(w2, sw), ph2 = AV_CEIL_RSHIFT(h2, sh);
            const int stride = (pw2 * bytes + 63) & ~63;
            uint8_t* dst = Plane(p, static_cast<size_t>(stride) * ph2);
            for (int y = 0; y < ph; ++y)
                std::memcpy(dst + static_cast<size_t>(y) * stride,
                            f->data[q] + static_cast<ptrdiff_t>(y) * f->linesize[q],
                            static_cast<size_t>(pw) * bytes);
            Pad(dst, stride, bytes, pw, ph, pw2, ph2);
            src[p] = dst;
            srcStride[p] = stride;
        }
    } else {
        Unpack(f, fmt, name, &in);
        for (int p = 0; p < 3; ++p) {
            const int pw = p ? AV_CEIL_RSHIFT(w, in.subsample_w) : w;
            const int pw2 = p ? AV_CEIL_RSHIFT(w2, in.subsample_w) : w2;
            const int ph = p ? AV_CEIL_RSHIFT(h, in.subsample_h) : h;
            const int ph2 = p ? AV_CEIL_RSHIFT(h2, in.subsample_h) : h2;
            Pad(planes_[p].get(), unpackStride_, 1, pw, ph, pw2, ph2);
            src[p] = planes_[p].get();
            srcStride[p] = unpackStride_;
        }
    }
    if (in.color_family == ZIMG_COLOR_RGB)
        in.matrix_coefficients = ZIMG_MATRIX_RGB;

    zimg_image_format out = ZimgFormat(w2, h2);
    if (in.color_family != ZIMG_COLOR_YUV) {
        // Pictures stored as RGB become BT.601 YUV, as classic frame servers convert them.
        out.matrix_coefficients = ZIMG_MATRIX_BT470_BG;
        in.transfer_characteristics = out.transfer_characteristics = ZIMG_TRANSFER_UNSPECIFIED;
        in.color_primaries = out.color_primaries = ZIMG_PRIMARIES_UNSPECIFIED;
    }
    const auto key = std::make_tuple(static_cast<int>(fmt), w, h, static_cast<int>(in.pixel_range));
    if (!graph_ || key != graphKey_) {
        graph_.reset();
        graph_ = std::make_unique<ZimgGraph>(in, out, "\"" + path_ + "\": conversion from " + name);
        graphKey_ = key;
    }
    uint8_t* dst[3];
    auto frame = NewFrame(w2, h2, dst);
    void* dstv[3] = {dst[0], dst[1], dst[2]};
    ptrdiff_t dstStride[3] = {frame->stride[0], frame->stride[1], frame->stride[2]};
    graph_->Process(src, srcStride, dstv, dstStride);
    frame->width = w;
    frame->height = h;
    return frame;
}

// Unpacks packed pictures into three 8-bit planes (R, G, B or Y, U, V).
void PictureConverter::Unpack(const AVFrame* f, AVPixelFormat fmt, const std::string& name,
                              zimg_image_format* in) {
    const int w = f->width, h = f->height;
    const int w2 = w + (w & 1), h2 = h + (h & 1);
    unpackStride_ = (w2 + 63) & ~63;
    for (int p = 0; p < 3; ++p)
        Plane(p, static_cast<size_t>(unpackStride_) * h2);
    auto plane = [&](int p) { return planes_[p].get(); };
    int r = -1, g = -1, b = -1, bpp = 0;
    switch (fmt) {
        case AV_PIX_FMT_RGB24:
            r = 0, g = 1, b = 2, bpp = 3;
            break;
        case AV_PIX_FMT_BGR24:
            r = 2, g = 1, b = 0, bpp = 3;
            break;
        case AV_PIX_FMT_RGBA:
        case AV_PIX_FMT_RGB0:
            r = 0, g = 1, b = 2, bpp = 4;
            break;
        case AV_PIX_FMT_BGRA:
        case AV_PIX_FMT_BGR0:
            r = 2, g = 1, b = 0, bpp = 4;
            break;
        case AV_PIX_FMT_ARGB:
        case AV_PIX_FMT_0RGB:
            r = 1, g = 2, b = 3, bpp = 4;
            break;
        case AV_PIX_FMT_ABGR:
        case AV_PIX_FMT_0BGR:
            r = 3, g = 2, b = 1, bpp = 4;
            break;
        default:
            break;
    }
    if (bpp) {
        in->color_family = ZIMG_COLOR_RGB;
        in->subsample_w = in->subsample_h = 0;
        in->pixel_range = ZIMG_RANGE_FULL;
        for (int y = 0; y < h; ++y) {
            const uint8_t* s = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
            uint8_t* R = plane(0) + static_cast<size_t>(y) * unpackStride_;
            uint8_t* G = plane(1) + static_cast<size_t>(y) * unpackStride_;
            uint8_t* B = plane(2) + static_cast<size_t>(y) * unpackStride_;
            for (int x = 0; x < w; ++x, s += bpp)
                R[x] = s[r], G[x] = s[g], B[x] = s[b];
        }
        return;
    }
    if (fmt == AV_PIX_FMT_YUYV422 || fmt == AV_PIX_FMT_UYVY422) {
        const int yo = fmt == AV_PIX_FMT_YUYV422 ? 0 : 1, co = 1 - yo;
        in->subsample_w = 1;
        in->subsample_h = 0;
        for (int y = 0; y < h; ++y) {
            const uint8_t* s = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
            uint8_t* Y = plane(0) + static_cast<size_t>(y) * unpackStride_;
            uint8_t* U = plane(1) + static_cast<size_t>(y) * unpackStride_;
            uint8_t* V = plane(2) + static_cast<size_t>(y) * unpackStride_;
            for (int x = 0; x < w / 2; ++x, s += 4) {
                Y[2 * x] = s[yo];
                Y[2 * x + 1] = s[yo + 2];
                U[x] = s[co];
                V[x] = s[co + 2];
            }
        }
        return;
    }
    if (fmt == AV_PIX_FMT_GRAY8) {
        in->subsample_w = in->subsample_h = 0;
        for (int y = 0; y < h; ++y) {
            std::memcpy(plane(0) + static_cast<size_t>(y) * unpackStride_,
                        f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0], w);
            std::memset(plane(1) + static_cast<size_t>(y) * unpackStride_, 128, w);
            std::memset(plane(2) + static_cast<size_t>(y) * unpackStride_, 128, w);
        }
        return;
    }
    if (fmt == AV_PIX_FMT_PAL8 || fmt == AV_PIX_FMT_RGB8 || fmt == AV_PIX_FMT_BGR8) {
        if (fmt != AV_PIX_FMT_PAL8 || !f->data[1])
            throw FrameServerError("\"" + path_ + "\": unsupported pixel format " + name);
        in->color_family = ZIMG_COLOR_RGB;
        in->subsample_w = in->subsample_h = 0;
        in->pixel_range = ZIMG_RANGE_FULL;
        const uint32_t* pal = reinterpret_cast<const uint32_t*>(f->data[1]);
        for (int y = 0; y < h; ++y) {
            const uint8_t* s = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
            uint8_t* R = plane(0) + static_cast<size_t>(y) * unpackStride_;
            uint8_t* G = plane(1) + static_cast<size_t>(y) * unpackStride_;
            uint8_t* B = plane(2) + static_cast<size_t>(y) * unpackStride_;
            for (int x = 0; x < w; ++x) {
                uint32_t c = pal[s[x]];
                R[x] = (c >> 16) & 255, G[x] = (c >> 8) & 255, B[x] = c & 255;
            }
        }
        return;
    }
    throw FrameServerError("\"" + path_ + "\": unsupported pixel format " + name);
}

// Repeats the last column and row of a w x h plane up to w2 x h2.
void PictureConverter::Pad(uint8_t* plane, int stride, int bytes, int w, int h, int w2, int h2) {
    for (int y = 0; y < h; ++y) {
        uint8_t* row = plane + static_cast<ptrdiff_t>(y) * stride;
        for (int x = w; x < w2; ++x)
            std::memcpy(row + x * bytes, row + (w - 1) * bytes, bytes);
    }
    for (int y = h; y < h2; ++y)
        std::memcpy(plane + static_cast<ptrdiff_t>(y) * stride,
                    plane + static_cast<ptrdiff_t>(h - 1) * stride,
                    static_cast<size_t>(w2) * bytes);
}

// Aligned scratch plane p of at least size bytes.
uint8_t* PictureConverter::Plane(int p, size_t size) {
    size = (size + 63) & ~size_t{63};
    if (planeSize_[p] < size) {
        planes_[p].reset(static_cast<uint8_t*>(std::aligned_alloc(64, size)));
        if (!planes_[p])
            throw FrameServerError("out of memory");
        planeSize_[p] = size;
    }
    return planes_[p].get();
}

}  // namespace tv::fs
