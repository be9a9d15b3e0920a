#pragma once

// The WAV reader of neroAacEnc (libavformat's WAV demuxer and the matching PCM decoder), shared
// by the tool and its fuzz target.

#include <string>

#include "media/AvObjects.h"

namespace tv::nero {

struct WavInput {
    tv::av::InputFormatPtr format;
    tv::av::CodecContextPtr decoder;  // opened, for the one audio stream of format
};

// Opens url ("file:PATH" or "pipe:0"), named name in messages; ignoreLength reads to the end
// whatever the length fields say. False with a message when it is no readable WAV with audio.
bool OpenWav(const std::string& url, const std::string& name, bool ignoreLength, WavInput* in,
             std::string* error);

}  // namespace tv::nero
