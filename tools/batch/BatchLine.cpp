/*
 * Turns a batch line into a pipeline of argument lists and, after the pipeline has run, picks the
 * program that failed and words its report from that program's last output line. SplitBatchLine
 * reads the line once, left to right, with only a quote flag as state. The other three functions
 * share no state and can be called in any order.
 */
#include "tools/batch/BatchLine.h"

namespace tv {

std::vector<BatchCommand> SplitBatchLine(const std::string& line, std::string* error) {
    std::vector<BatchCommand> pipeline(1);
    std::string arg;
    bool inArg = false, quoted = false;
    // An argument is pushed only when inArg is set, so "" still gives an empty argument while a
    // run of blanks gives none.
    auto endArg = [&] {
        if (inArg)
            pipeline.back().push_back(arg);
        arg.clear();
        inArg = false;
    };
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // A quote only flips the flag and is never copied into arg, so a"b c"d gives the single
        // argument ab cd.
        if (c == '"') {
            quoted = !quoted;
            inArg = true;
        } else if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
            arg += '%';
            inArg = true;
            ++i;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
            endArg();
        } else if (!quoted && c == '|') {
            endArg();
            pipeline.emplace_back();
        } else {
            arg += c;
            inArg = true;
        }
    }
    if (quoted) {
        *error = "a double quote is not closed";
        return {};
    }
    endArg();
    // A line of blanks alone leaves one empty command, which gives no programs and no error.
    if (pipeline.size() == 1 && pipeline[0].empty())
        return {};
    for (const auto& c : pipeline) {
        if (c.empty()) {
            *error = "a \"|\" has no program on one side";
            return {};
        }
    }
    return pipeline;
}

}  // namespace tv

namespace tv {

namespace {
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
}  // namespace

std::string LastOutputLine(const std::string& output) {
    size_t end = output.size();
    while (end > 0) {
        while (end > 0 && IsBlank(output[end - 1]))
            --end;
        if (end == 0)
            break;
        size_t begin = output.find_last_of("\r\n", end - 1);
        begin = begin == std::string::npos ? 0 : begin + 1;
        size_t first = begin;
        while (first < end && IsBlank(output[first]))
            ++first;
        if (first < end)
            return output.substr(first, end - first);
        end = begin;
    }
    return {};
}

int PipeFailure(const std::vector<int>& statuses, const std::vector<bool>& brokenPipe) {
    int firstFailed = -1;
    for (size_t i = 0; i < statuses.size(); ++i) {
        if (statuses[i] == 0)
            continue;
        // A failure without a broken pipe wins at once, and a brokenPipe list shorter than
        // statuses counts as false. For example, statuses {1,0,2} with brokenPipe
        // {true,false,false} gives 2, while {1,0,0} with {true} gives 0.
        if (i >= brokenPipe.size() || !brokenPipe[i])
            return static_cast<int>(i);
        if (firstFailed < 0)
            firstFailed = static_cast<int>(i);
    }
    return firstFailed;
}

std::string FailureLine(const std::string& program, const std::string& lastLine, int status) {
    const size_t slash = program.find_last_of('/');
    const std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
    if (lastLine.empty())
        return name + ": ended with exit code " + std::to_string(status);
    // The line's first word (up to a blank, ":" or "[") is the name or its beginning, as in
    // "neroAacEnc: ...", "nero: ..." or "x264 [error]: ...".
    const size_t wordEnd = lastLine.find_first_of(" \t:[");
    const std::string word = lastLine.substr(0, wordEnd);
    // wordEnd must be found, so a line that is one bare word is still led by the name. With
    // program "/usr/bin/x264", "x264 [error]: bad" is kept as it is, while "error" becomes "x264:
    // error".
    if (!word.empty() && wordEnd != std::string::npos && name.compare(0, word.size(), word) == 0)
        return lastLine;
    return name + ": " + lastLine;
}

}  // namespace tv
