#pragma once

#include <string>

#include "frameserver/Clip.h"

namespace tv::fs {

// Opens a video file through FFmpeg: its best video track as 8-bit 4:2:0 frames, addressed by
// number, and its best audio track as 16-bit PCM. The frame count is the one the file's header
// states; a file that ends before it makes GetFrame throw rather than serve a short clip.
// Throws FrameServerError when the file cannot be opened or holds no video.
ClipPtr OpenAviSource(const std::string& path);

}  // namespace tv::fs
