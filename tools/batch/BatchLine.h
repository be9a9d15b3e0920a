#pragma once

#include <string>
#include <vector>

namespace tv {

// One program of a batch line: its arguments, the program's path first.
using BatchCommand = std::vector<std::string>;

// Splits one batch line into the programs of its pipe: arguments are separated by spaces or tabs,
// double quotes group (and are removed, also inside an argument: --logfile="x" is --logfile=x),
// "%%" stands for "%", and a "|" outside quotes joins two programs. An empty line gives none.
// A line that is blank around a "|" or has an unclosed quote sets *error.
std::vector<BatchCommand> SplitBatchLine(const std::string& line, std::string* error);

}  // namespace tv
