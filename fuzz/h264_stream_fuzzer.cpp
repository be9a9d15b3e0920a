// The raw H.264 reader as MP4Box uses it: Annex B splitting, parameter sets, slice headers,
// picture order and the decoder configuration record, over a whole file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "media/h264/H264Stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tv::fuzz::InputFile file(data, size, ".264");
    tv::H264Stream stream;
    std::string error;
    if (!stream.Open(file.Path(), &error))
        return 0;
    if (stream.AvcC().size() > 6 + 0xffff * 32 + 0xffff * 255 + 4)
        __builtin_trap();
    tv::H264Stream::Sample sample;
    int64_t lastDts = INT64_MIN;
    while (stream.Next(&sample, &error)) {
        // Decode times rise; a picture is shown no earlier than it is decoded.
        if (sample.dts <= lastDts || sample.pts < sample.dts)
            __builtin_trap();
        lastDts = sample.dts;
    }
    return 0;
}
