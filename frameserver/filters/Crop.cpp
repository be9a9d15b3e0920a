/*
 * Crop cuts a rectangle out of a 4:2:0 clip without copying pixels. Crop() checks that the
 * rectangle lies inside the source and has the even offsets and size that 4:2:0 needs. CropClip
 * then offsets the plane pointers of each source frame. The script function passes its four ints
 * straight to Crop().
 */
#include "frameserver/filters/ChildClip.h"
#include "frameserver/filters/Filters.h"
#include "frameserver/filters/Functions.h"

namespace tv::fs {

namespace {

// Crop moves the plane pointers into the source frame: no pixel is copied.
class CropClip : public ChildClip {
  public:
    CropClip(ClipPtr child, int left, int top, int width, int height)
        : ChildClip(std::move(child)), left_(left), top_(top) {
        video_.width = width;
        video_.height = height;
    }

    FramePtr GetFrame(int64_t n) override {
        FramePtr src = child_->GetFrame(n);
        auto out = std::make_shared<Frame>();
        out->width = video_.width;
        out->height = video_.height;
        // The new frame holds the source frame through owner, so the plane memory its pointers
        // reach into stays alive.
        out->owner = src;
        out->data[0] = src->data[0] + static_cast<ptrdiff_t>(top_) * src->stride[0] + left_;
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

std::string Size(int64_t w, int64_t h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

}  // namespace

ClipPtr Crop(ClipPtr clip, int left, int top, int width, int height) {
    const VideoInfo& v = clip->Video();
    if (left < 0 || top < 0)
        throw FrameServerError("Crop: you cannot use crop to enlarge or 'shift' a clip");
    // A width of zero or less counts from the right edge: a width of 1920 with left 8 and width -8
    // gives 1904.
    const int64_t w = width <= 0 ? int64_t{v.width} - left + width : width;
    const int64_t h = height <= 0 ? int64_t{v.height} - top + height : height;
    // w and h are int64, so left + w cannot overflow an int.
    if (w <= 0 || h <= 0 || left + w > v.width || top + h > v.height)
        throw FrameServerError("Crop: the area (" + std::to_string(left) + "," +
                               std::to_string(top) + ") " + std::to_string(w) + "x" +
                               std::to_string(h) + " does not lie within the " +
                               Size(v.width, v.height) + " clip");
    if ((left & 1) || (top & 1))
        throw FrameServerError("Crop: 4:2:0 clips can only be cropped by even numbers (left " +
                               std::to_string(left) + ", top " + std::to_string(top) + ")");
    // An odd size is allowed only when it is the source's whole, odd side. For example, a
    // 1919-wide source can keep a width of 1919 with left 0.
    if (((w & 1) && w != v.width) || ((h & 1) && h != v.height))
        throw FrameServerError("Crop: 4:2:0 clips can only be cropped to an even size (" +
                               Size(static_cast<int>(w), static_cast<int>(h)) + ")");
    return std::make_shared<CropClip>(std::move(clip), left, top, static_cast<int>(w),
                                      static_cast<int>(h));
}

void AddCrop(FunctionTable& table) {
    table.Add({.name = "Crop",
               .signature = "clip:clip;left:int;top:int;width:int;height:int",
               .factory = [](const Arguments& args, const CallSite&) -> Value {
                   return Crop(args.Clip(0), args.Int(1), args.Int(2), args.Int(3), args.Int(4));
               }});
}

}  // namespace tv::fs
