#pragma once

#include <cstdint>

#include "frameserver/Clip.h"

namespace tv::fs {

enum class ServeResult {
    kDone,        // every frame was written
    kReaderGone,  // the reader closed the pipe (errno of the failed write is kept)
};

// Writes frames 0 .. count-1 of clip to fd as a YUV4MPEG2 stream (header first). Frames are
// made on a second thread while the previous one is written. Throws FrameServerError when a
// frame cannot be made; nothing more is written then.
ServeResult ServeY4m(Clip& clip, int64_t count, int fd);

}  // namespace tv::fs
