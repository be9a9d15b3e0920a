#pragma once

#include <cstdint>
#include <string>

#include "frameserver/Clip.h"

namespace tv::fs {

// An exact frame rate from its decimal text: "23.976" is 23976/1000, reduced to 2997/125.
// False when the text is not a plain positive decimal number.
bool FpsFromDecimal(const std::string& text, int64_t* num, int64_t* den);

// The clip with a new frame rate; frames and audio stay as they are.
ClipPtr AssumeFPS(ClipPtr clip, int64_t num, int64_t den);

// Cuts left and top pixels away and keeps width x height; a width or height of zero or less
// counts from the right or bottom edge. 4:2:0 needs even offsets and an even result (an odd
// edge of the source may be cut off). Throws FrameServerError with the reason.
ClipPtr Crop(ClipPtr clip, int left, int top, int width, int height);

// Resizes to width x height with the Spline64 kernel, reading the source window
// (srcLeft, srcTop, srcWidth, srcHeight); srcWidth/srcHeight of zero or less count from the
// right/bottom edge. Throws FrameServerError for sizes 4:2:0 cannot hold.
ClipPtr Spline64Resize(ClipPtr clip, int width, int height, double srcLeft = 0, double srcTop = 0,
                       double srcWidth = 0, double srcHeight = 0);

// The clip's pixels in another colour description: the matrix converted, and the primaries and
// transfer too when both sides state them (a side that does not keeps the other's). Throws
// FrameServerError when the conversion would misrepresent the source (an HDR source to an SDR
// transfer, or the reverse).
ClipPtr ConvertColours(ClipPtr clip, const ColourDescription& to);

}  // namespace tv::fs
