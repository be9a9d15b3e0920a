#pragma once

#include <sys/uio.h>

#include <string>
#include <vector>

#include "frameserver/Clip.h"

namespace tv::fs {

// The YUV4MPEG2 stream header of a clip: size, exact frame rate, progressive, 4:2:0.
std::string Y4mHeader(const VideoInfo& video);

// Bytes of one YUV4MPEG2 frame of the clip: its marker and three planes.
size_t Y4mFrameSize(const VideoInfo& video);

// Writes one YUV4MPEG2 frame (marker and three planes) to fd; false on a write error. scratch
// (the list of rows) is reused between calls.
bool WriteY4mFrame(int fd, const Frame& frame, std::vector<iovec>* scratch);

// Appends the rows of the frame's three planes, in order and without stride padding, to rows.
void AppendPlaneRows(const Frame& frame, std::vector<iovec>* rows);

}  // namespace tv::fs
