/*
 * Turns decoded FFmpeg pictures into planar frames fed to zimg. Convert serves limited-range 8-bit
 * yuv420p by reference and sends all other pictures to ConvertWithZimg. That method builds three
 * source planes in one of three ways: planar pictures are used in place or copied, semi-planar
 * ones are split by SplitSemiPlanar, and other formats are unpacked by Unpack or, failing that,
 * UnpackGeneric. Odd sizes are padded to even, and a cached zimg graph writes into a new frame.
 * The scratch planes in planes_ are reused and grown by Plane, and unpackStride_ carries the
 * unpackers' row pitch to the padding loop in ConvertWithZimg.
 */
#include "frameserver/source/PixelConversion.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "media/AvObjects.h"

namespace tv::fs {

PictureConverter::PictureConverter(std::string path) : path_(std::move(path)) {}

PictureConverter::~PictureConverter() = default;

// J formats are always full range, RGB and palette formats too, and gray is full unless marked
// MPEG; other YUV is full only when marked JPEG, so yuv420p with no mark is limited and gray8 with
// no mark is full.
bool PictureConverter::IsFullRange(const AVFrame* f) {
    switch (f->format) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P:
        case AV_PIX_FMT_YUVJ411P:
            return true;
        default:
            break;
    }
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    if (d && (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)))
        return true;
    // Gray pictures without a mark are full range, as FFmpeg's own conversions take them.
    if (d && d->nb_components <= 2)
        return f->color_range != AVCOL_RANGE_MPEG;
    return f->color_range == AVCOL_RANGE_JPEG;
}

// yuvj420p and deeper 4:2:0 formats fail this test and go through zimg.
bool PictureConverter::ServedAsIs(const AVFrame* f) {
    return f->format == AV_PIX_FMT_YUV420P && !IsFullRange(f);
}

FramePtr PictureConverter::Convert(const AVFrame* f) {
    auto fmt = static_cast<AVPixelFormat>(f->format);
    if (ServedAsIs(f)) {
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

namespace {

// How a format's pixels lie in memory, as far as the conversion cares.
enum class Layout { kPlanar, kSemiPlanar, kOther };

// Planar means three components of one depth up to 16 in three different planes, unshifted and one
// element apart, as in yuv420p10le. Semi-planar means luma alone and U and V interleaved in one
// plane. Everything else is kOther.
Layout LayoutOf(const AVPixFmtDescriptor* d) {
    if (!(d->flags & AV_PIX_FMT_FLAG_PLANAR) || (d->flags & AV_PIX_FMT_FLAG_PAL) ||
        d->nb_components < 3)
        return Layout::kOther;
    const AVComponentDescriptor* c = d->comp;
    if (c[0].depth != c[1].depth || c[0].depth != c[2].depth || c[0].depth > 16)
        return Layout::kOther;
    // Shift counts toward the element size: P010 has depth 10 and shift 6, so 16 bits and 2 bytes.
    const int bytes = c[0].depth + c[0].shift > 8 ? 2 : 1;
    // Big-endian words go to the generic reader, which reads through FFmpeg's descriptor.
    if (bytes == 2 && (d->flags & AV_PIX_FMT_FLAG_BE))
        return Layout::kOther;
    const bool distinct =
        c[0].plane != c[1].plane && c[0].plane != c[2].plane && c[1].plane != c[2].plane;
    if (distinct && c[0].shift == 0 && c[1].shift == 0 && c[2].shift == 0 && c[0].step == bytes &&
        c[1].step == bytes && c[2].step == bytes)
        return Layout::kPlanar;
    // Chroma step is twice the luma step because U and V alternate; NV12 has luma step 1 and
    // chroma step 2.
    if (!(d->flags & AV_PIX_FMT_FLAG_RGB) && c[1].plane == c[2].plane && c[0].plane != c[1].plane &&
        c[0].step == bytes && c[1].step == 2 * bytes && c[1].shift == c[0].shift &&
        c[2].shift == c[0].shift)
        return Layout::kSemiPlanar;
    return Layout::kOther;
}

}  // namespace

FramePtr PictureConverter::ConvertWithZimg(const AVFrame* f, AVPixelFormat fmt) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    const std::string name = d ? d->name : "unknown";
    if (!d ||
        (d->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BAYER)) ||
        fmt == AV_PIX_FMT_XYZ12LE || fmt == AV_PIX_FMT_XYZ12BE || d->nb_components < 1)
        throw FrameServerError("\"" + path_ + "\": unsupported pixel format " + name);
    const int w = f->width, h = f->height;
    // zimg works on even sizes for 4:2:0: an odd picture is converted from a copy whose last
    // column and row repeat, and the frame then reports the true size.
    const int w2 = w + (w & 1), h2 = h + (h & 1);
    const bool odd = w2 != w || h2 != h;
    const void* src[3];
    ptrdiff_t srcStride[3];
    zimg_image_format in = ZimgFormat(w2, h2);
    in.pixel_range = IsFullRange(f) ? ZIMG_RANGE_FULL : ZIMG_RANGE_LIMITED;
    // Palette pictures count as RGB because Unpack expands them to R, G and B planes.
    const bool rgb = d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL);
    if (rgb)
        in.color_family = ZIMG_COLOR_RGB;
    const Layout layout = LayoutOf(d);
    if (layout == Layout::kPlanar) {
        const int depth = d->comp[0].depth;
        const int bytes = depth > 8 ? 2 : 1;
        in.pixel_type = depth > 8 ? ZIMG_PIXEL_WORD : ZIMG_PIXEL_BYTE;
        in.depth = depth;
        // RGB planes are all full size, whatever the descriptor's chroma shifts say.
        in.subsample_w = rgb ? 0 : d->log2_chroma_w;
        in.subsample_h = rgb ? 0 : d->log2_chroma_h;
        for (int p = 0; p < 3; ++p) {
            // zimg's planes are Y, U, V or R, G, B; FFmpeg's descriptor says where each lies
            // (planar RGB is stored G, B, R).
            const int q = d->comp[p].plane;
            src[p] = f->data[q];
            srcStride[p] = f->linesize[q];
            // Decoder planes are used in place only when the size is even and IsAligned accepts
            // the pointer and stride.
            if (!odd && IsAligned(src[p], srcStride[p]))
                continue;
            // Some decoders hand out pictures inside their packets: copy those (and odd ones).
            const bool chroma = !rgb && p > 0;
            const int sw = chroma ? in.subsample_w : 0, sh = chroma ? in.subsample_h : 0;
            // pw and ph are the plane's true size and pw2 and ph2 its padded size: for 4:2:0 at
            // 1919 wide, luma is 1919 padded to 1920, and chroma is 960 both ways.
            const int pw = AV_CEIL_RSHIFT(w, sw), ph = AV_CEIL_RSHIFT(h, sh);
            const int pw2 = AV_CEIL_RSHIFT(w2, sw), ph2 = AV_CEIL_RSHIFT(h2, sh);
            // Rows are rounded up to 64 bytes: 1000 bytes become 1024.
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
    } else if (layout == Layout::kSemiPlanar) {
        SplitSemiPlanar(f, d, &in, src, srcStride);
    } else {
        // Both unpackers fill planes_ at unpackStride_ with only the true size, so all three
        // planes are padded here.
        if (!Unpack(f, fmt, &in))
            UnpackGeneric(f, d, &in);
        const int bytes = in.pixel_type == ZIMG_PIXEL_WORD ? 2 : 1;
        for (int p = 0; p < 3; ++p) {
            const int pw = p ? AV_CEIL_RSHIFT(w, in.subsample_w) : w;
            const int pw2 = p ? AV_CEIL_RSHIFT(w2, in.subsample_w) : w2;
            const int ph = p ? AV_CEIL_RSHIFT(h, in.subsample_h) : h;
            const int ph2 = p ? AV_CEIL_RSHIFT(h2, in.subsample_h) : h2;
            Pad(planes_[p].get(), unpackStride_, bytes, pw, ph, pw2, ph2);
            src[p] = planes_[p].get();
            srcStride[p] = unpackStride_;
        }
    }

    zimg_image_format out = ZimgFormat(w2, h2);
    out.matrix_coefficients = static_cast<zimg_matrix_coefficients_e>(matrix_);
    // RGB input gets the RGB matrix at full range so that zimg converts it with the output matrix;
    // YUV input keeps the output's matrix, so only range, subsampling and depth change.
    if (in.color_family == ZIMG_COLOR_RGB) {
        in.matrix_coefficients = ZIMG_MATRIX_RGB;
        in.pixel_range = ZIMG_RANGE_FULL;
    } else {
        in.matrix_coefficients = out.matrix_coefficients;  // the source's: no conversion
    }
    // The graph is rebuilt when the format, true size, range or matrix changes, and the old graph
    // is freed first so that two are never held at once.
    const auto key =
        std::make_tuple(static_cast<int>(fmt), w, h, static_cast<int>(in.pixel_range), matrix_);
    if (!graph_ || key != graphKey_) {
        graph_.reset();
        graph_ = std::make_unique<ZimgGraph>(in, out, "\"" + path_ + "\": conversion from " + name);
        graphKey_ = key;
    }
    uint8_t* dst[3];
    // The frame is made at the padded size and then reports the true size.
    auto frame = NewFrame(w2, h2, dst);
    void* dstv[3] = {dst[0], dst[1], dst[2]};
    ptrdiff_t dstStride[3] = {frame->stride[0], frame->stride[1], frame->stride[2]};
    graph_->Process(src, srcStride, dstv, dstStride);
    frame->width = w;
    frame->height = h;
    return frame;
}

namespace {

// Copies a w x h plane of elements T, each shifted right by shift, from s (every step-th
// element of a row) to d.
template <typename T>
void Gather(const uint8_t* s, ptrdiff_t sStride, int step, int shift, uint8_t* d, int dStride,
            int w, int h) {
    for (int y = 0; y < h; ++y) {
        const T* in = reinterpret_cast<const T*>(s + y * sStride);
        T* o = reinterpret_cast<T*>(d + static_cast<ptrdiff_t>(y) * dStride);
        // Contiguous, unshifted rows are copied whole.
        if (step == 1 && shift == 0) {
            std::memcpy(o, in, sizeof(T) * w);
            continue;
        }
        for (int x = 0; x < w; ++x)
            o[x] = static_cast<T>(in[x * step] >> shift);
    }
}

}  // namespace

// NV12, NV21, NV16, NV24, P010, P016 ...: luma in one plane, U and V side by side in another.
void PictureConverter::SplitSemiPlanar(const AVFrame* f, const AVPixFmtDescriptor* d,
                                       zimg_image_format* in, const void* src[3],
                                       ptrdiff_t srcStride[3]) {
    const int w = f->width, h = f->height;
    const int w2 = w + (w & 1), h2 = h + (h & 1);
    const AVComponentDescriptor* c = d->comp;
    // P010 values are 16-bit words shifted right by 6, giving 10-bit samples.
    const int bytes = c[0].depth + c[0].shift > 8 ? 2 : 1;
    in->pixel_type = bytes == 2 ? ZIMG_PIXEL_WORD : ZIMG_PIXEL_BYTE;
    in->depth = c[0].depth;
    in->subsample_w = d->log2_chroma_w;
    in->subsample_h = d->log2_chroma_h;
    for (int p = 0; p < 3; ++p) {
        const int sw = p ? in->subsample_w : 0, sh = p ? in->subsample_h : 0;
        const int pw = AV_CEIL_RSHIFT(w, sw), ph = AV_CEIL_RSHIFT(h, sh);
        const int pw2 = AV_CEIL_RSHIFT(w2, sw), ph2 = AV_CEIL_RSHIFT(h2, sh);
        // offset picks the component within its plane: in NV12 U is at byte 0 and V at byte 1, and
        // NV21 has them the other way round.
        const uint8_t* s = f->data[c[p].plane] + c[p].offset;
        const ptrdiff_t ss = f->linesize[c[p].plane];
        // Luma is used in place when it needs no shift, no padding and passes IsAligned.
        if (p == 0 && c[0].shift == 0 && w == w2 && h == h2 && IsAligned(s, ss)) {
            src[0] = s;
            srcStride[0] = ss;
            continue;
        }
        const int stride = (pw2 * bytes + 63) & ~63;
        uint8_t* dst = Plane(p, static_cast<size_t>(stride) * ph2);
        // Step in elements: NV12 chroma has 2 bytes / 1 = 2, and P010 chroma has 4 / 2 = 2.
        const int step = c[p].step / bytes;
        if (bytes == 1)
            Gather<uint8_t>(s, ss, step, c[p].shift, dst, stride, pw, ph);
        else
            Gather<uint16_t>(s, ss, step, c[p].shift, dst, stride, pw, ph);
        Pad(dst, stride, bytes, pw, ph, pw2, ph2);
        src[p] = dst;
        srcStride[p] = stride;
    }
}

// Any other format FFmpeg describes (packed YUV and RGB of any depth, gray, bit-packed, big
// endian): each component read through FFmpeg's descriptor into a 16-bit plane. Components of
// different depths (RGB565) are scaled to 16 bits; gray gets neutral chroma.
void PictureConverter::UnpackGeneric(const AVFrame* f, const AVPixFmtDescriptor* d,
                                     zimg_image_format* in) {
    const int w = f->width, h = f->height;
    const int w2 = w + (w & 1), h2 = h + (h & 1);
    // Fewer than three components means gray, with or without alpha.
    const bool gray = d->nb_components < 3;
    const int comps = gray ? 1 : 3;
    bool sameDepth = true;
    for (int c = 1; c < comps; ++c)
        sameDepth = sameDepth && d->comp[c].depth == d->comp[0].depth;
    // Equal depths of 8 or more are kept, as with rgb48be at 16; mixed depths such as 5, 6, 5 or
    // depths under 8 are scaled to 16.
    const int depth = sameDepth && d->comp[0].depth >= 8 ? d->comp[0].depth : 16;
    in->pixel_type = ZIMG_PIXEL_WORD;
    in->depth = depth;
    const bool rgb = d->flags & AV_PIX_FMT_FLAG_RGB;
    // Gray is described as 4:2:0 with made-up chroma, and RGB as full-size planes.
    in->subsample_w = rgb ? 0 : gray ? 1 : d->log2_chroma_w;
    in->subsample_h = rgb ? 0 : gray ? 1 : d->log2_chroma_h;
    unpackStride_ = (w2 * 2 + 63) & ~63;
    for (int p = 0; p < 3; ++p)
        Plane(p, static_cast<size_t>(unpackStride_) * h2);
    const uint8_t* data[4] = {f->data[0], f->data[1], f->data[2], f->data[3]};
    for (int p = 0; p < 3; ++p) {
        const int pw = p ? AV_CEIL_RSHIFT(w, in->subsample_w) : w;
        const int ph = p ? AV_CEIL_RSHIFT(h, in->subsample_h) : h;
        for (int y = 0; y < ph; ++y) {
            auto* row = reinterpret_cast<uint16_t*>(planes_[p].get() +
                                                    static_cast<ptrdiff_t>(y) * unpackStride_);
            if (p >= comps) {
                // Neutral chroma is the midpoint: 512 at depth 10 and 32768 at depth 16.
                std::fill(row, row + pw, static_cast<uint16_t>(1u << (depth - 1)));
                continue;
            }
            // Reads component p of row y through the descriptor as 16-bit values, whatever the
            // packing or byte order.
            av_read_image_line2(row, data, f->linesize, d, 0, y, p, pw, 0, 2);
            const int from = d->comp[p].depth;
            if (from != depth) {
                // Scaling rounds to nearest: for a 5-bit value of 16 going to 16 bits, (16*65535 +
                // 15) / 31 = 33825, and 31 becomes 65535.
                const uint32_t max = (1u << from) - 1, to = (1u << depth) - 1;
                for (int x = 0; x < pw; ++x)
                    row[x] = static_cast<uint16_t>((row[x] * to + max / 2) / max);
            }
        }
    }
}

// The common 8-bit packed formats, unpacked without the generic reader: RGB and BGR with or
// without a fourth byte, YUYV and UYVY, 8-bit gray, 256-colour palettes. False for others.
bool PictureConverter::Unpack(const AVFrame* f, AVPixelFormat fmt, zimg_image_format* in) {
    const int w = f->width, h = f->height;
    const int w2 = w + (w & 1), h2 = h + (h & 1);
    // r, g and b are byte offsets inside a pixel of bpp bytes; bpp stays 0 for the YUV, gray and
    // palette formats, which take their own branches.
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
        case AV_PIX_FMT_YUYV422:
        case AV_PIX_FMT_UYVY422:
        case AV_PIX_FMT_GRAY8:
        case AV_PIX_FMT_PAL8:
            break;
        default:
            return false;
    }
    // One byte per sample, so the stride is the padded width rounded up to 64.
    unpackStride_ = (w2 + 63) & ~63;
    for (int p = 0; p < 3; ++p)
        Plane(p, static_cast<size_t>(unpackStride_) * h2);
    auto row = [&](int p, int y) {
        return planes_[p].get() + static_cast<ptrdiff_t>(y) * unpackStride_;
    };
    in->pixel_type = ZIMG_PIXEL_BYTE;
    in->depth = 8;
    // The fourth byte, alpha or unused, is skipped.
    if (bpp) {
        in->subsample_w = in->subsample_h = 0;
        for (int y = 0; y < h; ++y) {
            const uint8_t* s = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
            uint8_t *R = row(0, y), *G = row(1, y), *B = row(2, y);
            for (int x = 0; x < w; ++x, s += bpp)
                R[x] = s[r], G[x] = s[g], B[x] = s[b];
        }
    } else if (fmt == AV_PIX_FMT_YUYV422 || fmt == AV_PIX_FMT_UYVY422) {
        // YUYV bytes run Y0 U Y1 V and UYVY bytes run U Y0 V Y1, so yo is the luma offset and co
        // the chroma offset.
        const int yo = fmt == AV_PIX_FMT_YUYV422 ? 0 : 1, co = 1 - yo;
        in->subsample_w = 1;
        in->subsample_h = 0;
        for (int y = 0; y < h; ++y) {
            const uint8_t* s = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
            uint8_t *Y = row(0, y), *U = row(1, y), *V = row(2, y);
            // One pass per pair of pixels: a width of 5 makes 3 pairs, and the last writes only
            // Y[4].
            for (int x = 0; x < (w + 1) / 2; ++x, s += 4) {
                Y[2 * x] = s[yo];
                if (2 * x + 1 < w)
                    Y[2 * x + 1] = s[yo + 2];
                U[x] = s[co];
                V[x] = s[co + 2];
            }
        }
    } else if (fmt == AV_PIX_FMT_GRAY8) {
        // Gray8 is passed as 4:2:0 with chroma planes of (w+1)/2 by (h+1)/2 set to 128.
        in->subsample_w = in->subsample_h = 1;
        for (int y = 0; y < h; ++y)
            std::memcpy(row(0, y), f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0], w);
        for (int y = 0; y < (h + 1) / 2; ++y) {
            std::memset(row(1, y), 128, (w + 1) / 2);
            std::memset(row(2, y), 128, (w + 1) / 2);
        }
    } else {  // PAL8
        // FFmpeg's PAL8 palette lies in data[1] as 256 native 32-bit entries, with red in bits 16
        // to 23, green in 8 to 15 and blue in 0 to 7.
        if (!f->data[1])
            throw FrameServerError("\"" + path_ + "\": a palette picture without its palette");
        in->subsample_w = in->subsample_h = 0;
        const uint32_t* pal = reinterpret_cast<const uint32_t*>(f->data[1]);
        for (int y = 0; y < h; ++y) {
            const uint8_t* s = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
            uint8_t *R = row(0, y), *G = row(1, y), *B = row(2, y);
            for (int x = 0; x < w; ++x) {
                uint32_t c = pal[s[x]];
                R[x] = (c >> 16) & 255, G[x] = (c >> 8) & 255, B[x] = c & 255;
            }
        }
    }
    return true;
}

// Repeats the last column and row of a w x h plane up to w2 x h2.
void PictureConverter::Pad(uint8_t* plane, int stride, int bytes, int w, int h, int w2, int h2) {
    // Columns are filled before rows, so the rows copied below already carry their padded columns;
    // nothing happens when the sizes are already even.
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
    // aligned_alloc wants a size that is a multiple of the alignment. Planes only grow, and a
    // grown plane loses its contents and may move, so callers use the pointer returned by this
    // call.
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
