/*
 * Filters that wrap a clip: a frame-rate override, a crop that only moves plane pointers, and a
 * Spline64 resize through zimg. Each filter derives from ChildClip, which copies the child's
 * VideoInfo once at construction and lets the filter edit that copy. Audio, and any frame request
 * the filter does not handle, go straight to the child. The public functions check their arguments
 * against the child's VideoInfo and throw FrameServerError before building a filter, so the filter
 * classes work from valid input. The resizer may split a picture into two bands and run the second
 * on a Helper thread it owns.
 */
#include "frameserver/Filters.h"

#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "frameserver/Zimg.h"

namespace tv::fs {

namespace {

// Passes everything to the child unless a filter says otherwise.
class ChildClip : public Clip {
  public:
    // video_ is a copy, so a filter changes its own size or rate without touching the child's.
    explicit ChildClip(ClipPtr child) : child_(std::move(child)), video_(child_->Video()) {}
    const VideoInfo& Video() const override { return video_; }
    const AudioInfo& Audio() const override { return child_->Audio(); }
    FramePtr GetFrame(int64_t n) override { return child_->GetFrame(n); }
    std::unique_ptr<AudioReader> OpenAudio() override { return child_->OpenAudio(); }

  protected:
    ClipPtr child_;
    VideoInfo video_;
};

class AssumeFpsClip : public ChildClip {
  public:
    AssumeFpsClip(ClipPtr child, int64_t num, int64_t den) : ChildClip(std::move(child)) {
        // For example, 50/2 is stored as 25/1. AssumeFPS has already rejected zero and negative
        // values, so g is never zero.
        int64_t g = std::gcd(num, den);
        video_.fpsNum = num / g;
        video_.fpsDen = den / g;
    }
};

class CropClip : public ChildClip {
  public:
    CropClip(ClipPtr child, int left, int top, int width, int height)
        : ChildClip(std::move(child)), left_(left), top_(top) {
        video_.width = width;
        video_.height = height;
    }

    // Only pointers move. owner holds the source frame, so the source buffer lives as long as this
    // view.
    FramePtr GetFrame(int64_t n) override {
        FramePtr src = child_->GetFrame(n);
        auto out = std::make_shared<Frame>();
        out->width = video_.width;
        out->height = video_.height;
        out->owner = src;
        out->data[0] = src->data[0] + static_cast<ptrdiff_t>(top_) * src->stride[0] + left_;
        // Halving left and top is exact because Crop rejects odd offsets.
        for (int p = 1; p < 3; ++p)
            out->data[p] =
                src->data[p] + static_cast<ptrdiff_t>(top_ / 2) * src->stride[p] + left_ / 2;
        for (int p = 0; p < 3; ++p)
            out->stride[p] = src->stride[p];
        return out;
    }

  private:
    int left_, top_;
};

// One thread that stays for the life of its owner and runs one job at a time beside the caller,
// so that a picture split in two is not paying for a new thread each time.
class Helper {
  public:
    // thread_ is declared last, so the mutex, the flags and the job exist before Loop starts.
    Helper() : thread_([this] { Loop(); }) {}
    // quit_ is set under the lock before the notify, so Loop cannot miss the wake-up. A job not
    // yet taken when quit_ is set never runs.
    ~Helper() {
        {
            std::lock_guard<std::mutex> lock(m_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // Starts job on the helper thread; Wait() must follow before the next Start.
    void Start(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(m_);
            job_ = std::move(job);
            // done_ is cleared under the same lock as job_ is set, so a Wait that races the helper
            // cannot see the previous job's completion.
            done_ = false;
            error_ = nullptr;
        }
        cv_.notify_all();
    }

    // Waits for the job; its exception, if it threw one.
    std::exception_ptr Wait() {
        std::unique_lock<std::mutex> lock(m_);
        // done_ starts true, so a Wait with no Start before it returns at once with no error.
        cv_.wait(lock, [&] { return done_; });
        return error_;
    }

  private:
    void Loop() {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            cv_.wait(lock, [&] { return quit_ || job_; });
            if (quit_)
                return;
            std::function<void()> job = std::move(job_);
            job_ = nullptr;
            // The lock is released while the job runs, so the caller can reach Wait. The job's
            // exception is caught and handed to Wait instead of escaping the thread.
            lock.unlock();
            std::exception_ptr error;
            try {
                job();
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            error_ = error;
            done_ = true;
            cv_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::function<void()> job_;
    std::exception_ptr error_;
    bool done_ = true;
    bool quit_ = false;
    std::thread thread_;  // last: starts once the state above exists
};

class ResizeClip : public ChildClip {
  public:
    ResizeClip(ClipPtr child, int width, int height, double l, double t, double w, double h)
        : ChildClip(std::move(child)) {
        // For example, a 1919x1079 source is read from a 1920x1080 copy.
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
            // Each band reads the matching share of the source window. For the second band of a
            // 1080-row output, top is t + h*540/1080 = t + h/2 and the height is h/2, so the two
            // windows tile the whole window.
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
        FramePtr src = child_->GetFrame(n);
        const void* in[3];
        ptrdiff_t inStride[3];
        FramePtr copy;
        // The child's frame goes to zimg as it is only when it already has the padded size and
        // every plane passes IsAligned; otherwise a padded copy is made.
        bool direct = src->width == padW_ && src->height == padH_;
        for (int p = 0; p < 3; ++p)
            direct = direct && IsAligned(src->data[p], src->stride[p]);
        if (!direct)
            copy = PaddedCopy(*src);
        const Frame& s = direct ? *src : *copy;
        for (int p = 0; p < 3; ++p) {
            in[p] = s.data[p];
            inStride[p] = s.stride[p];
        }
        uint8_t* dst[3];
        auto frame = NewFrame(video_.width, video_.height, dst);
        void* outp[3] = {dst[0], dst[1], dst[2]};
        ptrdiff_t outStride[3] = {frame->stride[0], frame->stride[1], frame->stride[2]};
        // Points each output plane at the band's first row. Chroma starts at half the luma row,
        // which is exact because band tops are even.
        auto run = [&](const Band& band) {
            void* o[3];
            for (int p = 0; p < 3; ++p)
                o[p] = static_cast<uint8_t*>(outp[p]) +
                       static_cast<ptrdiff_t>(p ? band.top / 2 : band.top) * outStride[p];
            band.graph->Process(in, inStride, o, outStride);
        };
        if (bands_.size() == 1) {
            run(bands_[0]);
        } else {
            if (!helper_)
                helper_ = std::make_unique<Helper>();
            // The job captures locals by reference, so the helper must finish before this call
            // returns or unwinds. That is why the catch waits before it rethrows band 0's error.
            helper_->Start([&] { run(bands_[1]); });
            try {
                run(bands_[0]);
            } catch (...) {
                helper_->Wait();
                throw;
            }
            // The helper's error is rethrown only after band 0 succeeded; when both bands fail,
            // band 0's error is the one thrown.
            if (std::exception_ptr error = helper_->Wait())
                std::rethrow_exception(error);
        }
        return frame;
    }

  private:
    // Rows past the source's last row repeat that row, and columns past its width repeat its last
    // pixel. From a 1919x1079 source, luma row 1079 copies row 1078, and column 1919 copies column
    // 1918.
    FramePtr PaddedCopy(const Frame& src) const {
        uint8_t* dst[3];
        auto copy = NewFrame(padW_, padH_, dst);
        for (int p = 0; p < 3; ++p) {
            const int w = src.PlaneWidth(p), h = src.PlaneHeight(p);
            const int pw = copy->PlaneWidth(p), ph = copy->PlaneHeight(p);
            for (int y = 0; y < ph; ++y) {
                const uint8_t* s =
                    src.data[p] + static_cast<ptrdiff_t>(std::min(y, h - 1)) * src.stride[p];
                uint8_t* d = dst[p] + static_cast<ptrdiff_t>(y) * copy->stride[p];
                std::memcpy(d, s, w);
                for (int x = w; x < pw; ++x)
                    d[x] = s[w - 1];
            }
        }
        return copy;
    }

    struct Band {
        std::unique_ptr<ZimgGraph> graph;
        int top;  // first row of the band in the picture
    };
    // One or two bands, each with a graph made for its own rows.
    std::vector<Band> bands_;
    std::unique_ptr<Helper> helper_;  // runs the second band, made at the first frame
    int padW_ = 0, padH_ = 0;
};

std::string Size(int w, int h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

}  // namespace

// Accepts digits with at most one point and keeps n within INT32_MAX so the result fits AssumeFPS;
// a second point, a sign or any other character fails. "29.97" gives 2997/100, and "1.50" gives
// 150/100, reduced to 3/2. "." fails for having no digits, and "0.0" fails for being zero.
bool FpsFromDecimal(const std::string& text, int64_t* num, int64_t* den) {
    int64_t n = 0, d = 1;
    bool digits = false, point = false;
    for (char c : text) {
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9')
            return false;
        if (n > (INT32_MAX - 9) / 10 || (point && d > INT32_MAX / 10))
            return false;
        n = n * 10 + (c - '0');
        if (point)
            d *= 10;
        digits = true;
    }
    if (!digits || n == 0)
        return false;
    int64_t g = std::gcd(n, d);
    *num = n / g;
    *den = d / g;
    return true;
}

ClipPtr AssumeFPS(ClipPtr clip, int64_t num, int64_t den) {
    if (num <= 0 || den <= 0 || num > INT32_MAX || den > INT32_MAX)
        throw FrameServerError("AssumeFPS: the frame rate must be positive");
    return std::make_shared<AssumeFpsClip>(std::move(clip), num, den);
}

ClipPtr Crop(ClipPtr clip, int left, int top, int width, int height) {
    const VideoInfo& v = clip->Video();
    if (left < 0 || top < 0)
        throw FrameServerError("Crop: you cannot use crop to enlarge or 'shift' a clip");
    // A zero or negative width or height counts from the right or bottom edge. On a clip 1920
    // wide, left 8 with width -8 gives 1920 - 8 - 8 = 1904.
    const int64_t w = width <= 0 ? int64_t{v.width} - left + width : width;
    const int64_t h = height <= 0 ? int64_t{v.height} - top + height : height;
    if (w <= 0 || h <= 0 || left + w > v.width || top + h > v.height)
        throw FrameServerError("Crop: the area (" + std::to_string(left) + "," +
                               std::to_string(top) + ") " + std::to_string(w) + "x" +
                               std::to_string(h) + " does not lie within the " +
                               Size(v.width, v.height) + " clip");
    // Chroma covers 2x2 pixels, so the chroma offsets left/2 and top/2 are exact only for even
    // values.
    if ((left & 1) || (top & 1))
        throw FrameServerError("Crop: 4:2:0 clips can only be cropped by even numbers (left " +
                               std::to_string(left) + ", top " + std::to_string(top) + ")");
    // An odd size is allowed only when it is the whole dimension, where the rounded-up chroma
    // matches the child's.
    if (((w & 1) && w != v.width) || ((h & 1) && h != v.height))
        throw FrameServerError("Crop: 4:2:0 clips can only be cropped to an even size (" +
                               Size(static_cast<int>(w), static_cast<int>(h)) + ")");
    return std::make_shared<CropClip>(std::move(clip), left, top, static_cast<int>(w),
                                      static_cast<int>(h));
}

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
    // A non-positive source width or height counts from the right or bottom edge, as in Crop.
    // Width 1920, srcLeft 10 and srcWidth -10 give 1900.
    const double w = srcWidth <= 0 ? v.width - srcLeft + srcWidth : srcWidth;
    const double h = srcHeight <= 0 ? v.height - srcTop + srcHeight : srcHeight;
    if (w <= 0 || h <= 0)
        throw FrameServerError("Spline64Resize: the source window is empty");
    return std::make_shared<ResizeClip>(std::move(clip), width, height, srcLeft, srcTop, w, h);
}

}  // namespace tv::fs
