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

namespace tv {

// The last non-empty line of a program's output, lines ending at "\n" or "\r" (progress lines
// are rewritten with "\r"), without its leading and trailing blanks; empty when there is none.
std::string LastOutputLine(const std::string& output);

// The program of a pipe that a failure belongs to, or -1 when every program succeeded:
// the first program, in pipe order, with a non-zero status. A program whose reader had ended
// while it still ran (brokenPipe) failed because of that reader, so it is passed over while a
// later program failed; when only such programs failed (the reader ended early, with success,
// and the writer's data was cut short), the first of them counts.
int PipeFailure(const std::vector<int>& statuses, const std::vector<bool>& brokenPipe);

// The line that reports a failed program: its own last output line, led by its name (the last
// part of its path) unless the line already starts with that name or its beginning ("nero: "
// for neroAacEnc); without output, its status.
std::string FailureLine(const std::string& program, const std::string& lastLine, int status);

}  // namespace tv
