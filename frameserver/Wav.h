#pragma once

#include <cstdint>
#include <string>

#include "frameserver/Clip.h"

namespace tv::fs {

// A WAV header for 16-bit PCM of the clip's audio. dataBytes of -1 writes the sizes as
// 0xFFFFFFFF (length unknown: a stream that is read to its end).
std::string WavHeader(const AudioInfo& audio, int64_t dataBytes);

// How many samples (per channel) the clip's sound is served with: its own stated length, made
// up with silence to the length of the pictures when it is shorter, so that the sound of the
// encoded file lasts as long as its video.
int64_t ServedSampleCount(const VideoInfo& video, const AudioInfo& audio);

}  // namespace tv::fs
