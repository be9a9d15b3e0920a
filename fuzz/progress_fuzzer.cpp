// The x264 progress parser on any chunk of console output. The text between the first "[" and
// the first "%" is taken as it stands, so a chunk may give any integer (a "[1001.5%" gives
// 1001): only crashes and undefined behaviour are faults here.
#include <cstddef>
#include <cstdint>
#include <string>

#include "job/Commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string chunk(reinterpret_cast<const char*>(data), size);
    int percent = 0;
    tv::ParseProgressChunk(chunk, &percent);
    return 0;
}
