/*
 * Serves a media file through FFmpeg as a clip: video frames by number as 8-bit 4:2:0 pictures,
 * and audio as interleaved 16-bit PCM. AviSourceClip reads the stream facts once from a format
 * context of its own. It then creates a Decoder on the first frame request, decodes forward from
 * next_, keeps the last four frames, and calls SeekTo when a request lies behind or far ahead.
 * Every decoded picture passes through PictureConverter, which passes 4:2:0 pictures on by
 * reference and converts the rest with zimg. OpenAudio gives a SourceAudioReader with its own
 * Decoder that resamples through swresample to the rate and channel count found at open.
 */
#include "frameserver/AviSource.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <deque>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "frameserver/Zimg.h"

namespace tv::fs {

namespace {

// Turns a negative FFmpeg return code into text for the FrameServerError messages below.
std::string AvError(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// Deleters for the unique_ptr aliases below; each FFmpeg free call takes a pointer to the pointer,
// so the deleter passes the address of its own copy.
struct FormatCloser {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using AvFramePtr = std::unique_ptr<AVFrame, FrameFree>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;

// Opens path and probes its streams. The context is wrapped before the probe, so a failed probe
// still closes the file when the exception leaves.
FormatPtr OpenFormat(const std::string& path) {
    AVFormatContext* raw = nullptr;
    int r = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (r < 0)
        throw FrameServerError("cannot open \"" + path + "\": " + AvError(r));
    FormatPtr fmt(raw);
    r = avformat_find_stream_info(fmt.get(), nullptr);
    if (r < 0)
        throw FrameServerError("cannot read \"" + path + "\": " + AvError(r));
    return fmt;
}

// Opens a decoder for the stream's codec with its parameters. With threads set (Decoder passes
// true for video only) it uses frame and slice threading with 1 to 16 threads: 32 reported cores
// give 16, and 0 reported gives 1.
CodecPtr OpenDecoder(const AVStream* st, const std::string& path, bool threads) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec)
        throw FrameServerError("\"" + path + "\": no decoder for " +
                               avcodec_get_name(st->codecpar->codec_id));
    CodecPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx)
        throw FrameServerError("out of memory");
    avcodec_parameters_to_context(ctx.get(), st->codecpar);
    // Gives the decoder the stream's time base for its frame timestamps, which AviSourceClip reads
    // as best_effort_timestamp.
    ctx->pkt_timebase = st->time_base;
    if (threads) {
        ctx->thread_count =
            static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
        ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    int r = avcodec_open2(ctx.get(), codec, nullptr);
    if (r < 0)
        throw FrameServerError("\"" + path + "\": cannot open the decoder: " + AvError(r));
    return ctx;
}

// Decodes one stream of a file packet by packet.
class Decoder {
  public:
    // Each Decoder opens the file again and keeps only the best stream of the wanted kind; the
    // other streams are discarded so their packets are not read. With no such stream it returns
    // early with no decoder, packet or frame, so callers check HasStream first, as
    // SourceAudioReader does.
    Decoder(const std::string& path, bool video) : path_(path) {
        fmt_ = OpenFormat(path);
        index_ = av_find_best_stream(fmt_.get(), video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO,
                                     -1, -1, nullptr, 0);
        if (index_ < 0)
            return;
        for (unsigned i = 0; i < fmt_->nb_streams; ++i)
            if (static_cast<int>(i) != index_)
                fmt_->streams[i]->discard = AVDISCARD_ALL;
        ctx_ = OpenDecoder(Stream(), path, video);
        pkt_.reset(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        if (!pkt_ || !frame_)
            throw FrameServerError("out of memory");
    }

    bool HasStream() const { return index_ >= 0; }
    AVStream* Stream() const { return fmt_->streams[index_]; }
    AVFormatContext* Format() const { return fmt_.get(); }

    // The next decoded frame, or nullptr at the end of the stream. Throws on a decoding error.
    AVFrame* Next(const char* what) {
        // Receive first and feed only on EAGAIN: frames may still be buffered from an earlier
        // packet, and once draining has finished the decoder answers AVERROR_EOF, which ends the
        // stream here.
        for (;;) {
            int r = avcodec_receive_frame(ctx_.get(), frame_.get());
            if (r == 0)
                return frame_.get();
            if (r == AVERROR_EOF)
                return nullptr;
            if (r != AVERROR(EAGAIN))
                throw FrameServerError("\"" + path_ + "\": cannot decode the " + what + ": " +
                                       AvError(r));
            Feed(what);
        }
    }

    // Seeks to the key frame at or before ts (in the stream's time base).
    void Seek(int64_t ts) {
        // Flushing drops frames decoded before the seek, and clearing draining_ lets Feed read
        // packets again after the end had been reached.
        av_seek_frame(fmt_.get(), index_, ts, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(ctx_.get());
        draining_ = false;
    }

  private:
    // Sends at most one packet per call, so Next alternates one receive attempt with one send.
    void Feed(const char* what) {
        if (draining_) {
            // The decoder asked for more after it was told the stream ended.
            throw FrameServerError("\"" + path_ + "\": the " + what + " decoder stalled");
        }
        for (;;) {
            int r = av_read_frame(fmt_.get(), pkt_.get());
            // Any read failure is treated as the end: the null packet starts draining, and Next
            // then returns the held frames followed by nullptr.
            if (r < 0) {
                // End of file, or a file that ends early: the decoder gives out what it holds.
                avcodec_send_packet(ctx_.get(), nullptr);
                draining_ = true;
                return;
            }
            // Packets of other streams and empty ones are skipped; an empty packet could be taken
            // by the decoder as the end of stream.
            if (pkt_->stream_index != index_ || pkt_->size == 0) {
                av_packet_unref(pkt_.get());
                continue;
            }
            r = avcodec_send_packet(ctx_.get(), pkt_.get());
            av_packet_unref(pkt_.get());
            if (r < 0 && r != AVERROR(EAGAIN))
                throw FrameServerError("\"" + path_ + "\": cannot decode the " + what + ": " +
                                       AvError(r));
            return;
        }
    }

    std::string path_;
    FormatPtr fmt_;
    // -1 when the file has no stream of the requested kind.
    int index_ = -1;
    CodecPtr ctx_;
    PacketPtr pkt_;
    AvFramePtr frame_;
    // Set once the end-of-stream signal is sent; Seek clears it.
    bool draining_ = false;
};

// Turns decoded pictures of any common pixel format into 8-bit 4:2:0 frames.
class PictureConverter {
  public:
    explicit PictureConverter(std::string path) : path_(std::move(path)) {}

    // 8-bit 4:2:0 YUV, limited or full range, is passed through without conversion; every other
    // format goes through zimg into a newly allocated frame.
    FramePtr Convert(const AVFrame* f) {
        auto fmt = static_cast<AVPixelFormat>(f->format);
        if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) {
            // The decoder's own buffers, kept alive by a reference: no copy.
            std::shared_ptr<AVFrame> ref(av_frame_clone(f), [](AVFrame* x) { av_frame_free(&x); });
            if (!ref)
                throw FrameServerError("out of memory");
            auto out = std::make_shared<Frame>();
            out->width = f->width;
            out->height = f->height;
            for (int p = 0; p < 3; ++p) {
                out->data[p] = ref->data[p];
                out->stride[p] = ref->linesize[p];
            }
            // The clone holds references to the decoder's buffers, so the plane pointers stay
            // valid after frame_ is reused for the next picture.
            out->owner = ref;
            return out;
        }
        return ConvertWithZimg(f, fmt);
    }

  private:
    FramePtr ConvertWithZimg(const AVFrame* f, AVPixelFormat fmt) {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
        const std::string name = d ? d->name : "unknown";
        // Hardware, bitstream, big-endian and float formats are refused before any plane is read.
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
        // Planar means at least three separate planes and no palette. Anything else is unpacked by
        // Unpack into three 8-bit scratch planes.
        const bool planar = (d->flags & AV_PIX_FMT_FLAG_PLANAR) && d->nb_components >= 3 &&
                            !(d->flags & AV_PIX_FMT_FLAG_PAL);
        if (planar) {
            const int depth = d->comp[0].depth;
            // Samples deeper than 8 bits are 16-bit words, so bytes scales every width used in the
            // copies below.
            const int bytes = depth > 8 ? 2 : 1;
            in.pixel_type = depth > 8 ? ZIMG_PIXEL_WORD : ZIMG_PIXEL_BYTE;
            in.depth = depth;
            in.subsample_w = d->log2_chroma_w;
            in.subsample_h = d->log2_chroma_h;
            // FFmpeg stores planar RGB as G, B, R.
            const bool rgb = d->flags & AV_PIX_FMT_FLAG_RGB;
            // FFmpeg keeps planar RGB as G, B, R in data[0..2], so the order {2, 0, 1} hands zimg
            // R, G, B. For YUV the order is {0, 1, 2}.
            const int order[3] = {rgb ? 2 : 0, rgb ? 0 : 1, rgb ? 1 : 2};
            if (rgb) {
                in.color_family = ZIMG_COLOR_RGB;
                in.pixel_range = ZIMG_RANGE_FULL;
            }
            for (int p = 0; p < 3; ++p) {
                const int q = order[p];
                src[p] = f->data[q];
                srcStride[p] = f->linesize[q];
                // Planes that IsAligned accepts, in a picture of even size, go to zimg in place
                // with no copy.
                if (!odd && IsAligned(src[p], srcStride[p]))
                    continue;
                // Some decoders hand out pictures inside their packets: copy those (and odd ones).
                const bool chroma = !rgb && p > 0;
                const int sw = chroma ? d->log2_chroma_w : 0, sh = chroma ? d->log2_chroma_h : 0;
                // Plane size from the chroma shift, rounded up: a 1919-wide 4:2:0 picture has
                // 960-wide chroma rows (pw), and its even copy is also 960 wide (pw2).
                const int pw = AV_CEIL_RSHIFT(w, sw), ph = AV_CEIL_RSHIFT(h, sh);
                const int pw2 = AV_CEIL_RSHIFT(w2, sw), ph2 = AV_CEIL_RSHIFT(h2, sh);
                // Copy stride rounded up to 64 bytes: a 1000-sample 8-bit row gets 1024, and a
                // 960-sample 16-bit row gets 1920.
                const int stride = (pw2 * bytes + 63) & ~63;
                uint8_t* dst = Plane(p, static_cast<size_t>(stride) * ph2);
                for (int y = 0; y < ph; ++y)
                    std::memcpy(dst + static_cast<size_t>(y) * stride,
                                f->data[q] + static_cast<ptrdiff_t>(y) * f->linesize[q],
                                static_cast<size_t>(pw) * bytes);
                // Only the true pw x ph area was copied; Pad fills the extra column and row of an
                // odd picture.
                Pad(dst, stride, bytes, pw, ph, pw2, ph2);
                src[p] = dst;
                srcStride[p] = stride;
            }
        } else {
            Unpack(f, fmt, name, &in);
            for (int p = 0; p < 3; ++p) {
                // The unpacked planes share one stride. Plane 0 (luma or R) is never subsampled,
                // and Unpack set the chroma subsampling: one column for YUYV/UYVY, none for RGB
                // and gray.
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
        // For input that is not YUV, transfer and primaries are unspecified on both sides, so the
        // graph applies only the matrix to reach YUV.
        if (in.color_family != ZIMG_COLOR_YUV) {
            // Pictures stored as RGB become BT.601 YUV, as classic frame servers convert them.
            out.matrix_coefficients = ZIMG_MATRIX_BT470_BG;
            in.transfer_characteristics = out.transfer_characteristics = ZIMG_TRANSFER_UNSPECIFIED;
            in.color_primaries = out.color_primaries = ZIMG_PRIMARIES_UNSPECIFIED;
        }
        // The graph is reused for every frame with the same format, size and range, and rebuilt
        // when any of these changes.
        const auto key =
            std::make_tuple(static_cast<int>(fmt), w, h, static_cast<int>(in.pixel_range));
        if (!graph_ || key != graphKey_) {
            // The old graph is released before the new one is built.
            graph_.reset();
            graph_ =
                std::make_unique<ZimgGraph>(in, out, "\"" + path_ + "\": conversion from " + name);
            graphKey_ = key;
        }
        uint8_t* dst[3];
        // The output is allocated at the even size zimg needs. Width and height are then set to
        // the true size, so an odd picture's extra column and row stay in the buffer, outside the
        // reported frame.
        auto frame = NewFrame(w2, h2, dst);
        void* dstv[3] = {dst[0], dst[1], dst[2]};
        ptrdiff_t dstStride[3] = {frame->stride[0], frame->stride[1], frame->stride[2]};
        graph_->Process(src, srcStride, dstv, dstStride);
        frame->width = w;
        frame->height = h;
        return frame;
    }

    // Unpacks packed pictures into three 8-bit planes (R, G, B or Y, U, V).
    void Unpack(const AVFrame* f, AVPixelFormat fmt, const std::string& name,
                zimg_image_format* in) {
        const int w = f->width, h = f->height;
        const int w2 = w + (w & 1), h2 = h + (h & 1);
        // One stride for all three scratch planes: width 1921 becomes 1922, which rounds up to
        // 1984.
        unpackStride_ = (w2 + 63) & ~63;
        for (int p = 0; p < 3; ++p)
            Plane(p, static_cast<size_t>(unpackStride_) * h2);
        auto plane = [&](int p) { return planes_[p].get(); };
        // r, g and b are byte offsets of each colour inside one packed pixel of bpp bytes. bpp
        // stays 0 for formats that are not packed RGB, which sends them to the checks below.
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
            // The alpha or padding byte comes first, so colour offsets start at 1.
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
        // YUYV stores Y0 U Y1 V, and UYVY stores U Y0 V Y1. yo and co pick the first luma and
        // chroma byte of each 4-byte pair: YUYV gives yo 0 and co 1, UYVY gives yo 1 and co 0.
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
        // Gray becomes a luma plane with neutral chroma 128 at full resolution.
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
            // RGB8 and BGR8 are refused, as is a PAL8 frame without its palette in data[1].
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
                    // Each palette entry is a 32-bit word with red in bits 16 to 23, green in 8 to
                    // 15 and blue in 0 to 7.
                    uint32_t c = pal[s[x]];
                    R[x] = (c >> 16) & 255, G[x] = (c >> 8) & 255, B[x] = c & 255;
                }
            }
            return;
        }
        throw FrameServerError("\"" + path_ + "\": unsupported pixel format " + name);
    }

    // Repeats the last column and row of a w x h plane up to w2 x h2.
    static void Pad(uint8_t* plane, int stride, int bytes, int w, int h, int w2, int h2) {
        // Rows first: each of the h rows copies its last sample into columns w to w2 - 1. Then
        // rows h to h2 - 1 copy the completed row h - 1, which fills the corner too. When w equals
        // w2 and h equals h2, nothing is written.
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
    uint8_t* Plane(int p, size_t size) {
        // std::aligned_alloc wants a size that is a multiple of the alignment: 100 becomes 128.
        size = (size + 63) & ~size_t{63};
        // A plane only grows, and its contents are not kept when it does.
        if (planeSize_[p] < size) {
            planes_[p].reset(static_cast<uint8_t*>(std::aligned_alloc(64, size)));
            if (!planes_[p])
                throw FrameServerError("out of memory");
            planeSize_[p] = size;
        }
        return planes_[p].get();
    }

    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::string path_;
    std::unique_ptr<ZimgGraph> graph_;
    // The format -1 never matches a real key, so the first frame always builds a graph.
    std::tuple<int, int, int, int> graphKey_{-1, 0, 0, 0};
    std::unique_ptr<uint8_t, Free> planes_[3];
    size_t planeSize_[3] = {0, 0, 0};
    int unpackStride_ = 0;
};

// Decodes the audio track with its own Decoder and converts it to interleaved 16-bit PCM at the
// sample rate and channel count in the AudioInfo it was given.
class SourceAudioReader : public AudioReader {
  public:
    SourceAudioReader(const std::string& path, const AudioInfo& info)
        : dec_(path, false), info_(info) {
        if (!dec_.HasStream())
            throw FrameServerError("\"" + path + "\" has no audio track");
    }

    // maxSamples and the result count sample frames, one int16 per channel each. Converted data
    // waits in pending_ from pos_ on. With stereo, 1024 frames pending and maxSamples 600, it
    // copies 600 and leaves pos_ at 1200. It returns fewer than asked only once the stream has
    // ended.
    int64_t Read(int16_t* out, int64_t maxSamples) override {
        int64_t done = 0;
        const int ch = info_.channels;
        while (done < maxSamples) {
            if (pos_ < pending_.size()) {
                int64_t n = std::min<int64_t>(maxSamples - done, (pending_.size() - pos_) / ch);
                std::memcpy(out + done * ch, pending_.data() + pos_, n * ch * sizeof(int16_t));
                pos_ += n * ch;
                done += n;
                continue;
            }
            if (ended_)
                break;
            Refill();
        }
        return done;
    }

  private:
    // Replaces pending_ with the conversion of the next decoded frame. pending_ may stay empty
    // while the resampler holds samples, and Read then simply refills again. At the end, the
    // resampler is flushed once and ended_ is set.
    void Refill() {
        pending_.clear();
        pos_ = 0;
        AVFrame* f = dec_.Next("audio");
        if (!f) {
            ended_ = true;
            if (swr_)
                Convert(nullptr, 0);  // what the resampler still holds
            return;
        }
        // The resampler is built from the first decoded frame, since its sample format, layout and
        // rate are known only then.
        if (!swr_) {
            SwrContext* s = nullptr;
            AVChannelLayout outLayout;
            // The output layout is the input's when it has a native channel order, otherwise the
            // default layout for info_.channels.
            av_channel_layout_default(&outLayout, info_.channels);
            if (f->ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
                av_channel_layout_copy(&outLayout, &f->ch_layout);
            int r = swr_alloc_set_opts2(&s, &outLayout, AV_SAMPLE_FMT_S16, info_.sampleRate,
                                        &f->ch_layout, static_cast<AVSampleFormat>(f->format),
                                        f->sample_rate, 0, nullptr);
            av_channel_layout_uninit(&outLayout);
            if (r < 0 || swr_init(s) < 0) {
                swr_free(&s);
                throw FrameServerError("cannot convert the audio to 16-bit PCM");
            }
            swr_.reset(s);
        }
        // The channel count must match info_.channels, the count found when the clip was opened;
        // the resampler was built for that count.
        if (f->ch_layout.nb_channels != info_.channels)
            throw FrameServerError("the audio's channel count changes within the file");
        Convert(const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    }

    void Convert(const uint8_t** in, int count) {
        // The bound covers count new samples plus what the resampler holds. With count 0 at the
        // end, it is just the held samples.
        int room = swr_get_out_samples(swr_.get(), count);
        if (room <= 0)
            return;
        pending_.resize(static_cast<size_t>(room) * info_.channels);
        uint8_t* outp = reinterpret_cast<uint8_t*>(pending_.data());
        int n = swr_convert(swr_.get(), &outp, room, in, count);
        if (n < 0)
            throw FrameServerError("cannot convert the audio to 16-bit PCM");
        // pending_ shrinks to what swr_convert actually wrote.
        pending_.resize(static_cast<size_t>(n) * info_.channels);
    }

    Decoder dec_;
    AudioInfo info_;
    SwrPtr swr_;
    std::vector<int16_t> pending_;
    // Index of the next unread int16 in pending_, always a multiple of the channel count.
    size_t pos_ = 0;
    bool ended_ = false;
};

// Serves frames by number from the best video stream and describes the best decodable audio
// stream. The stream facts come from a format context that is opened only in the constructor and
// closed at its end.
class AviSourceClip : public Clip {
  public:
    explicit AviSourceClip(const std::string& path) : path_(path), converter_(path) {
        FormatPtr fmt = OpenFormat(path);
        int vi = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (vi < 0)
            throw FrameServerError("\"" + path + "\" has no video track");
        const AVStream* vs = fmt->streams[vi];
        video_.width = vs->codecpar->width;
        video_.height = vs->codecpar->height;
        if (video_.width <= 0 || video_.height <= 0)
            throw FrameServerError("\"" + path + "\": the video track has no picture size");
        // Frame rate: the average rate, else r_frame_rate, then reduced so both terms fit in int.
        AVRational rate = vs->avg_frame_rate;
        if (rate.num <= 0 || rate.den <= 0)
            rate = vs->r_frame_rate;
        if (rate.num <= 0 || rate.den <= 0)
            throw FrameServerError("\"" + path + "\": the video track has no frame rate");
        av_reduce(&rate.num, &rate.den, rate.num, rate.den, INT32_MAX);
        video_.fpsNum = rate.num;
        video_.fpsDen = rate.den;
        // Frame count: the header's count, else the stream duration, else the file duration,
        // converted to frames and rounded to nearest. A duration of 3003000 at 1/90000 with
        // 30000/1001 fps gives 1000. With none of them, frameCount is not set here, and GetFrame
        // refuses a count that is not positive.
        if (vs->nb_frames > 0) {
            video_.frameCount = vs->nb_frames;
        } else if (vs->duration != AV_NOPTS_VALUE && vs->duration > 0) {
            video_.frameCount =
                av_rescale_q_rnd(vs->duration, vs->time_base, av_inv_q(rate), AV_ROUND_NEAR_INF);
        } else if (fmt->duration > 0) {
            video_.frameCount =
                av_rescale_q_rnd(fmt->duration, AV_TIME_BASE_Q, av_inv_q(rate), AV_ROUND_NEAR_INF);
        }
        int ai = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (ai >= 0) {
            const AVStream* as = fmt->streams[ai];
            const AVCodecParameters* cp = as->codecpar;
            // Audio counts as present only with a positive rate and channel count and an available
            // decoder; otherwise OpenAudio throws.
            if (cp->sample_rate > 0 && cp->ch_layout.nb_channels > 0 &&
                avcodec_find_decoder(cp->codec_id)) {
                audio_.present = true;
                audio_.sampleRate = cp->sample_rate;
                audio_.channels = cp->ch_layout.nb_channels;
                if (cp->ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
                    audio_.channelMask = cp->ch_layout.u.mask;
                if (as->duration != AV_NOPTS_VALUE && as->duration > 0)
                    audio_.sampleCount =
                        av_rescale_q(as->duration, as->time_base, AVRational{1, cp->sample_rate});
                else if (fmt->duration > 0)
                    audio_.sampleCount =
                        av_rescale_q(fmt->duration, AV_TIME_BASE_Q, AVRational{1, cp->sample_rate});
            }
        }
    }

    const VideoInfo& Video() const override { return video_; }
    const AudioInfo& Audio() const override { return audio_; }

    std::unique_ptr<AudioReader> OpenAudio() override {
        if (!audio_.present)
            throw FrameServerError("\"" + path_ + "\" has no audio track");
        // Each reader opens the file again, so readers are independent of each other and of the
        // video decoder.
        return std::make_unique<SourceAudioReader>(path_, audio_);
    }

    // n is clamped into range, so -5 gives frame 0 and frameCount + 3 gives the last frame. The
    // four most recent frames are checked first. Otherwise frames are decoded forward from next_,
    // each one kept, and the loop ends with frame n kept last.
    FramePtr GetFrame(int64_t n) override {
        if (video_.frameCount <= 0)
            throw FrameServerError("\"" + path_ + "\" holds no frames");
        n = std::clamp<int64_t>(n, 0, video_.frameCount - 1);
        for (const auto& c : cache_)
            if (c.first == n)
                return c.second;
        // The first call opens the decoder and takes the first decoded frame as frame 0. Its
        // timestamp becomes origin_, the base for every frame number found after a seek.
        if (!dec_) {
            dec_ = std::make_unique<Decoder>(path_, true);
            AVFrame* f = dec_->Next("video");
            if (!f)
                Short(0);
            origin_ = f->best_effort_timestamp;
            Keep(0, f);
            next_ = 1;
            if (n == 0)
                return cache_.back().second;
        }
        // Seek only when going back or far ahead: with next_ at 10, frame 74 is reached by
        // decoding on and frame 75 by seeking.
        if (n < next_ || n > next_ + kSeekDistance)
            SeekTo(n);
        while (next_ <= n) {
            AVFrame* f = dec_->Next("video");
            if (!f)
                Short(next_);
            Keep(next_, f);
            ++next_;
        }
        return cache_.back().second;
    }

  private:
    static constexpr int64_t kSeekDistance = 64;  // decoding on is cheaper than seeking closer
    static constexpr size_t kCacheSize = 4;

    [[noreturn]] void Short(int64_t got) {
        throw FrameServerError("\"" + path_ + "\" ends at frame " + std::to_string(got) +
                               ", but its header promises " + std::to_string(video_.frameCount) +
                               " frames (the file is truncated or damaged)");
    }

    // Converts and stores frame n, dropping the oldest entry when four are held. A picture size
    // other than the header's is refused, since Video() reports one size for the whole clip.
    void Keep(int64_t n, const AVFrame* f) {
        if (f->width != video_.width || f->height != video_.height)
            throw FrameServerError("\"" + path_ + "\": frame " + std::to_string(n) +
                                   " changes the picture size");
        if (cache_.size() >= kCacheSize)
            cache_.pop_front();
        cache_.emplace_back(n, converter_.Convert(f));
    }

    // Duration of one frame, the inverse of the frame rate: 30000/1001 fps gives 1001/30000.
    AVRational FrameTime() const {
        return AVRational{static_cast<int>(video_.fpsDen), static_cast<int>(video_.fpsNum)};
    }

    // Frame number from the timestamp's offset to origin_, rounded to nearest. An offset of 3003
    // at 1/90000 with 30000/1001 fps gives 1. Returns -1 when either timestamp is missing.
    int64_t NumberOf(const AVFrame* f) const {
        int64_t ts = f->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE || origin_ == AV_NOPTS_VALUE)
            return -1;
        return av_rescale_q_rnd(ts - origin_, dec_->Stream()->time_base, FrameTime(),
                                AV_ROUND_NEAR_INF);
    }

    // Positions the decoder so that the next frame it gives is n or an earlier one, and tells
    // which (next_). Falls back to decoding from the start when timestamps do not tell.
    void SeekTo(int64_t n) {
        cache_.clear();
        int64_t back = 0;
        // Each attempt aims back frames before n and seeks to the key frame at or before that. If
        // the first frame decoded there still lies past n, back grows through 0, 16, 64, 256 and
        // so on, over at most eight attempts.
        for (int attempt = 0; attempt < 8 && origin_ != AV_NOPTS_VALUE; ++attempt) {
            int64_t target =
                origin_ + av_rescale_q(n - back, FrameTime(), dec_->Stream()->time_base);
            if (n - back <= 0)
                break;
            dec_->Seek(target);
            AVFrame* f = dec_->Next("video");
            if (!f)
                break;
            int64_t m = NumberOf(f);
            if (m < 0)
                break;
            // A frame at or before n is a valid start: GetFrame decodes on from m + 1 up to n.
            if (m <= n) {
                Keep(m, f);
                next_ = m + 1;
                return;
            }
            back = back ? back * 4 : 16;
        }
        // Fallback: rewind to the first frame and count from 0. This costs decoding from the start
        // but needs no timestamps.
        dec_->Seek(origin_ == AV_NOPTS_VALUE ? 0 : origin_);
        AVFrame* f = dec_->Next("video");
        if (!f)
            Short(0);
        Keep(0, f);
        next_ = 1;
    }

    std::string path_;
    VideoInfo video_;
    AudioInfo audio_;
    std::unique_ptr<Decoder> dec_;
    PictureConverter converter_;
    // best_effort_timestamp of frame 0; AV_NOPTS_VALUE turns off timestamp seeking in SeekTo.
    int64_t origin_ = AV_NOPTS_VALUE;
    // Number that the decoder's next frame will get.
    int64_t next_ = 0;
    // Up to four (number, frame) pairs, the newest at the back.
    std::deque<std::pair<int64_t, FramePtr>> cache_;
};

}  // namespace

// Throws FrameServerError when the file or its video track cannot be used; audio is only checked
// when opened. The FFmpeg log level is global to the process, so this silences FFmpeg everywhere
// in it.
ClipPtr OpenAviSource(const std::string& path) {
    // Our own messages say what went wrong; FFmpeg's would mix into the encoder's progress output.
    av_log_set_level(AV_LOG_QUIET);
    return std::make_shared<AviSourceClip>(path);
}

}  // namespace tv::fs
