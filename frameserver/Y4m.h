#pragma once

#include <string>
#include <vector>

#include "frameserver/Clip.h"

namespace tv::fs {

// The YUV4MPEG2 stream header of a clip: size, exact frame rate, progressive, 4:2:0.
std::string Y4mHeader(const VideoInfo& video);

// Writes all of data to fd; false on a write error (errno tells which).
bool WriteAll(int fd, const void* data, size_t size);

// Writes one YUV4MPEG2 frame (marker and three planes) to fd; scratch is reused between calls.
bool WriteY4mFrame(int fd, const Frame& frame, std::vector<uint8_t>* scratch);

}  // namespace tv::fs
