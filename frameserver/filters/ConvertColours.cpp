/*
 * ConvertColours brings a clip to a requested colour description. When the pixels need not change,
 * it returns the clip itself or relabels it. Otherwise a ConvertClip runs a zimg graph on each
 * frame. Throughout the code, the value 2 in a matrix, primaries or transfer field means
 * "unstated", and the other side's value is used in its place. A gamut change also needs both
 * transfers, so that it can pass through linear light.
 */
#include <algorithm>
#include <cstring>

#include "frameserver/Colour.h"
#include "frameserver/Zimg.h"
#include "frameserver/filters/ChildClip.h"
#include "frameserver/filters/Filters.h"

namespace tv::fs {

namespace {

class ConvertClip : public ChildClip {
  public:
    ConvertClip(ClipPtr child, const ColourDescription& to) : ChildClip(std::move(child)) {
        const ColourDescription& from = video_.colour;
        // zimg reads 4:2:0 pictures only at an even size, so an odd side grows by one: 1919
        // becomes 1920.
        padW_ = video_.width + (video_.width & 1);
        padH_ = video_.height + (video_.height & 1);
        zimg_image_format in = ZimgFormat(padW_, padH_);
        zimg_image_format out = ZimgFormat(padW_, padH_);
        in.matrix_coefficients = static_cast<zimg_matrix_coefficients_e>(from.matrix);
        out.matrix_coefficients = static_cast<zimg_matrix_coefficients_e>(to.matrix);
        ColourDescription result = to;
        if (from.primaries != 2 && to.primaries != 2 && from.primaries != to.primaries) {
            // A gamut conversion goes through linear light: both transfers must be known.
            in.color_primaries = static_cast<zimg_color_primaries_e>(from.primaries);
            out.color_primaries = static_cast<zimg_color_primaries_e>(to.primaries);
            // The source transfer comes from the source, or else from the target, or else falls
            // back to 1. The target transfer falls back to the source one, so tf and tt are both
            // known.
            const int tf = from.transfer != 2 ? from.transfer : to.transfer != 2 ? to.transfer : 1;
            const int tt = to.transfer != 2 ? to.transfer : tf;
            in.transfer_characteristics = static_cast<zimg_transfer_characteristics_e>(tf);
            out.transfer_characteristics = static_cast<zimg_transfer_characteristics_e>(tt);
            result.transfer = tt;
        } else if (from.transfer != 2 && to.transfer != 2 && from.transfer != to.transfer) {
            in.transfer_characteristics =
                static_cast<zimg_transfer_characteristics_e>(from.transfer);
            out.transfer_characteristics =
                static_cast<zimg_transfer_characteristics_e>(to.transfer);
            // Only the transfer changes here; the primaries are set on both sides alike, using 1
            // when the source leaves them unstated.
            const int p = from.primaries != 2 ? from.primaries : 1;
            in.color_primaries = out.color_primaries = static_cast<zimg_color_primaries_e>(p);
        }
        graph_ = std::make_unique<ZimgGraph>(
            in, out, "the conversion from " + Describe(from) + " to " + Describe(to));
        // What the target leaves unstated keeps the source's value in the description the new clip
        // reports.
        if (result.primaries == 2)
            result.primaries = from.primaries;
        if (result.transfer == 2)
            result.transfer = from.transfer;
        video_.colour = result;
    }

    FramePtr GetFrame(int64_t n) override {
        const ZimgInput in(child_->GetFrame(n), padW_, padH_);
        uint8_t* dst[3];
        // The frame is made at the padded size, and its width and height are then set to the true
        // size. This hides the repeated row or column.
        auto frame = NewFrame(padW_, padH_, dst);
        void* outp[3] = {dst[0], dst[1], dst[2]};
        ptrdiff_t outStride[3] = {frame->stride[0], frame->stride[1], frame->stride[2]};
        graph_->Process(in.data, in.stride, outp, outStride);
        frame->width = video_.width;
        frame->height = video_.height;
        return frame;
    }

  private:
    std::unique_ptr<ZimgGraph> graph_;
    int padW_ = 0, padH_ = 0;
};

// The same pixels with a fuller description.
class RelabelClip : public ChildClip {
  public:
    RelabelClip(ClipPtr child, const ColourDescription& d) : ChildClip(std::move(child)) {
        video_.colour = d;
    }
};

}  // namespace

ClipPtr ConvertColours(ClipPtr clip, const ColourDescription& to) {
    const ColourDescription& from = clip->Video().colour;
    // The check applies only when both transfers are stated; an unstated side is assumed to match.
    if (from.transfer != 2 && to.transfer != 2 &&
        IsHdrTransfer(from.transfer) != IsHdrTransfer(to.transfer))
        throw FrameServerError("the clip is " + Describe(from) + " and cannot be shown as " +
                               Describe(to));
    ColourDescription want = to;
    if (want.matrix == 2)
        want.matrix = from.matrix;
    const bool samePrimaries =
        want.primaries == 2 || from.primaries == 2 || want.primaries == from.primaries;
    const bool sameTransfer =
        want.transfer == 2 || from.transfer == 2 || want.transfer == from.transfer;
    // The matrix must match exactly, while primaries or a transfer unstated on either side count
    // as equal.
    if (want.matrix == from.matrix && samePrimaries && sameTransfer) {
        // The pixels stay; what one side leaves unstated, the other states.
        ColourDescription merged = from;
        if (merged.primaries == 2)
            merged.primaries = want.primaries;
        if (merged.transfer == 2)
            merged.transfer = want.transfer;
        // When nothing new is stated, the same clip is returned and no filter is added.
        if (merged == from)
            return clip;
        return std::make_shared<RelabelClip>(std::move(clip), merged);
    }
    return std::make_shared<ConvertClip>(std::move(clip), want);
}

}  // namespace tv::fs
