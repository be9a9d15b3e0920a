#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "frameserver/Worker.h"
#include "frameserver/Zimg.h"
#include "frameserver/filters/ChildClip.h"
#include "frameserver/filters/Filters.h"
#include "frameserver/filters/Functions.h"

namespace tv::fs {

namespace {

class ResizeClip : public ChildClip {
  public:
    ResizeClip(ClipPtr child, int width, int height, double l, double t, double w, double h)
        : ChildClip(std::move(child)) {
        const int sw = video_.width, sh = video_.height;
        // zimg reads 4:2:0 pictures of even size: an odd source is read from an even copy whose
        // last row or column repeats, through a window of the true size.
        padW_ = sw + (sw & 1);
        padH_ = sh + (sh & 1);
        // Large pictures are resized as two bands at once, top and bottom, each from its own
        // window of the source: the sampling positions are those of the whole picture.
        const int bands = height % 4 == 0 && static_cast<int64_t>(width) * height >= 200000 &&
                                  std::thread::hardware_concurrency() > 1
                              ? 2
                              : 1;
        int top = 0;
        for (int b = 0; b < bands; ++b) {
            const int rows = b + 1 < bands ? height / bands : height - top;
            zimg_image_format in = ZimgFormat(padW_, padH_);
            in.active_region.left = l;
            in.active_region.top = t + h * top / height;
            in.active_region.width = w;
            in.active_region.height = h * rows / height;
            zimg_image_format out = ZimgFormat(width, rows);
            bands_.push_back({std::make_unique<ZimgGraph>(in, out, "Spline64Resize"), top});
            top += rows;
        }
        video_.width = width;
        video_.height = height;
    }

    FramePtr GetFrame(int64_t n) override {
        const ZimgInput in(child_->GetFrame(n), padW_, padH_);
        uint8_t* dst[3];
        auto frame = NewFrame(video_.width, video_.height, dst);
        void* outp[3] = {dst[0], dst[1], dst[2]};
        ptrdiff_t outStride[3] = {frame->stride[0], frame->stride[1], frame->stride[2]};
        auto run = [&](const Band& band) {
            void* o[3];
            for (int p = 0; p < 3; ++p)
                o[p] = static_cast<uint8_t*>(outp[p]) +
                       static_cast<ptrdiff_t>(p ? band.top / 2 : band.top) * outStride[p];
            band.graph->Process(in.data, in.stride, o, outStride);
        };
        if (bands_.size() == 1) {
            run(bands_[0]);
        } else {
            if (!worker_)
                worker_ = std::make_unique<Worker>();
            const Worker::Ticket second = worker_->Post([&] { run(bands_[1]); });
            try {
                run(bands_[0]);
            } catch (...) {
                try {
                    worker_->Wait(second);
                } catch (...) {
                }
                throw;
            }
            worker_->Wait(second);  // rethrows the second band's error
        }
        return frame;
    }

  private:
    struct Band {
        std::unique_ptr<ZimgGraph> graph;
        int top;  // first row of the band in the picture
    };
    std::vector<Band> bands_;
    std::unique_ptr<Worker> worker_;  // runs the second band, made at the first frame
    int padW_ = 0, padH_ = 0;
};

std::string Size(int w, int h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

std::string Num(double d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", d);
    return buf;
}

}  // namespace

ClipPtr Spline64Resize(ClipPtr clip, int width, int height, double srcLeft, double srcTop,
                       double srcWidth, double srcHeight) {
    const VideoInfo& v = clip->Video();
    if (width <= 0 || height <= 0)
        throw FrameServerError("Spline64Resize: the new size " + Size(width, height) +
                               " is not positive");
    if ((width & 1) || (height & 1))
        throw FrameServerError("Spline64Resize: 4:2:0 clips need an even width and height (" +
                               Size(width, height) + ")");
    if (width > 16384 || height > 16384)
        throw FrameServerError("Spline64Resize: the new size " + Size(width, height) +
                               " is too large");
    for (double d : {srcLeft, srcTop, srcWidth, srcHeight})
        if (!std::isfinite(d))
            throw FrameServerError("Spline64Resize: the source window is not a finite number");
    const double w = srcWidth <= 0 ? v.width - srcLeft + srcWidth : srcWidth;
    const double h = srcHeight <= 0 ? v.height - srcTop + srcHeight : srcHeight;
    if (!(w > 0) || !(h > 0))
        throw FrameServerError("Spline64Resize: the source window is empty");
    // The window lies within the source: the filter's size grows with the window's, and a
    // window far outside the picture gives only its edge.
    const double slack = 1e-6;  // for the rounding of a window given by its right edge
    if (srcLeft < 0 || srcTop < 0 || srcLeft + w > v.width + slack || srcTop + h > v.height + slack)
        throw FrameServerError("Spline64Resize: the source window (" + Num(srcLeft) + "," +
                               Num(srcTop) + ") " + Num(w) + "x" + Num(h) +
                               " does not lie within the " + Size(v.width, v.height) + " clip");
    return std::make_shared<ResizeClip>(std::move(clip), width, height, srcLeft, srcTop, w, h);
}

void AddSpline64Resize(FunctionTable& table) {
    table.Add({.name = "Spline64Resize",
               .signature =
                   "clip:clip;width:int=the width;height:int=the height;src_left:float:opt;"
                   "src_top:float:opt;src_width:float:opt;src_height:float:opt",
               .factory = [](const Arguments& args, const CallSite&) -> Value {
                   return Spline64Resize(args.Clip(0), args.Int(1), args.Int(2), args.Number(3),
                                         args.Number(4), args.Number(5), args.Number(6));
               }});
}

}  // namespace tv::fs
