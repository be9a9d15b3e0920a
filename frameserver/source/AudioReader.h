#pragma once

#include <memory>
#include <string>

#include "frameserver/Clip.h"

namespace tv::fs {

// A reader of the best audio track of a file, from its start, as interleaved 16-bit PCM of
// info's rate and channels. Throws FrameServerError when the file has no audio track.
std::unique_ptr<AudioReader> OpenSourceAudio(const std::string& path, const AudioInfo& info);

}  // namespace tv::fs
