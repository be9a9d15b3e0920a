// The batch interpreter's line parser and its output helpers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/batch/BatchLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    std::string error;
    const std::vector<tv::BatchCommand> commands = tv::SplitBatchLine(line, &error);
    // A line that parses with an error must give no commands.
    if (!error.empty() && !commands.empty())
        __builtin_trap();
    for (const tv::BatchCommand& c : commands)
        if (c.empty())
            __builtin_trap();  // every program of a pipe has a name
    // The last output line must hold no CR or LF.
    const std::string last = tv::LastOutputLine(line);
    if (last.find_first_of("\r\n") != std::string::npos)
        __builtin_trap();
    tv::FailureLine(commands.empty() ? "prog" : commands[0][0], last, static_cast<int>(size));
    std::vector<int> statuses;
    std::vector<bool> broken;
    // Up to eight input bytes each give a status of 0 to 3 from their low two bits and a broken
    // flag from bit 2.
    for (size_t i = 0; i < size && i < 8; ++i) {
        statuses.push_back(data[i] & 3);
        broken.push_back(data[i] & 4);
    }
    const int failed = tv::PipeFailure(statuses, broken);
    // PipeFailure must return -1 or the index of a program in statuses.
    if (failed < -1 || failed >= static_cast<int>(statuses.size()))
        __builtin_trap();
    return 0;
}
