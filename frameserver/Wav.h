#pragma once

#include <cstdint>
#include <string>

#include "frameserver/Clip.h"

namespace tv::fs {

// A WAV header for 16-bit PCM of the clip's audio. dataBytes of -1 writes the sizes as
// 0xFFFFFFFF (length unknown: a stream that is read to its end).
std::string WavHeader(const AudioInfo& audio, int64_t dataBytes);

}  // namespace tv::fs
