#pragma once

#include <memory>
#include <string>

#include "frameserver/Clip.h"

namespace tv::fs {

// A reader of the best audio track of a file, from its start, as interleaved 16-bit PCM of
// info's rate and channels. Throws FrameServerError when the file has no audio track.
// statedSamples is the track's own length as its header stated it when the clip was opened (0
// when it states none): the reader ends there, and fails when the file ends far before it.
std::unique_ptr<AudioReader> OpenSourceAudio(const std::string& path, const AudioInfo& info,
                                             int64_t statedSamples);

}  // namespace tv::fs
