#pragma once

// The WAV reader of neroAacEnc (libavformat's WAV demuxer and the matching PCM decoder), shared
// by the tool and its fuzz target.

#include <cstdint>
#include <memory>
#include <string>

#include "media/AvObjects.h"

namespace tv::nero {

// The bytes the demuxer reads, from a file or a pipe; keeps the first ones (the header) for a
// look of our own.
struct WavSource;

struct WavInput {
    WavInput();
    ~WavInput();
    WavInput(WavInput&&) noexcept;
    WavInput& operator=(WavInput&&) noexcept;

    std::unique_ptr<WavSource> source;
    tv::av::AvioPtr io;               // reads source; outlives format
    tv::av::InputFormatPtr format;    // opened over io
    tv::av::CodecContextPtr decoder;  // opened, for the one audio stream of format
    // The size of the sample data that the header states, -1 when it states none (a stream
    // written with its length unknown says 0xFFFFFFFF).
    int64_t statedDataBytes = -1;
};

// Opens path ("-" for standard input), named name in messages; ignoreLength reads to the end
// whatever the length fields say. False with a message when it is no readable WAV with audio.
bool OpenWav(const std::string& path, const std::string& name, bool ignoreLength, WavInput* in,
             std::string* error);

// The data size a WAV header states (the "data" chunk's size field), -1 when the header holds
// no such chunk or states the length as unknown (0 or 0xFFFFFFFF).
int64_t StatedDataBytes(const std::string& head);

}  // namespace tv::nero
