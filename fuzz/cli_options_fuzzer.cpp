// tessavel-cli's option parser: the input's NUL-separated pieces are the arguments; what parses
// is applied to the default mode settings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "cli/CliOptions.h"
#include "job/Wmr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tv::fuzz::Pieces pieces(data, size, std::string_view("\0", 1));
    std::vector<std::string> args;
    std::string_view piece;
    while (pieces.Next(&piece) && args.size() < 64)
        args.emplace_back(piece);
    tv::cli::CliOptions options;
    std::string error;
    if (!tv::cli::ParseCommandLine(args, &options, &error))
        return 0;
    tv::WorkModes wm;
    tv::SetDefaults(wm);
    tv::cli::ApplyOverrides(options, wm, &error);
    tv::cli::IneffectiveOptionNotes(options);
    return 0;
}
