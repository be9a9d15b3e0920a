#include "job/Probe.h"

#include <string.h>

#include <cstdlib>
#include <fstream>

#include "job/Commands.h"
#include "job/Wmr.h"
#include "job/WorkFiles.h"
#include "platform/Process.h"

namespace tv {

namespace {

// The frame server's message in the probe's console output ("avs [error]: Vid.avs, line 1:
// ..."), without its prefix; empty when there is none.
std::string FrameServerMessage(const std::string& output) {
    static const std::string kPrefix = "avs [error]: ";
    const size_t at = output.find(kPrefix);
    if (at == std::string::npos)
        return {};
    const size_t start = at + kPrefix.size();
    size_t end = output.find('\n', start);
    if (end == std::string::npos)
        end = output.size();
    std::string text = output.substr(start, end - start);
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    return text;
}

// A program of the probe that ended by a signal without a word of its own: the batch's last
// line says "x264: ended with exit code 139" (128 + the signal). Empty when there is none.
std::string CrashMessage(const std::string& output) {
    static const std::string kEnded = ": ended with exit code ";
    for (size_t at = output.find(kEnded); at != std::string::npos;
         at = output.find(kEnded, at + 1)) {
        const int code = std::atoi(output.c_str() + at + kEnded.size());
        if (code <= 128 || code >= 128 + 65)
            continue;
        const size_t lineStart = output.rfind('\n', at);
        const std::string program =
            output.substr(lineStart == std::string::npos ? 0 : lineStart + 1,
                          at - (lineStart == std::string::npos ? 0 : lineStart + 1));
        const int sig = code - 128;
        return program + " crashed (signal " + std::to_string(sig) + ", " + ::strsignal(sig) +
               ") while it measured the source";
    }
    return {};
}

}  // namespace

bool ExecRaw(const ToolPaths& paths, const std::string& batchFile, std::string* output,
             const std::atomic<bool>* stop) {
    ProcessOptions options;
    options.niceness = 19;
    options.newProcessGroup = true;
    // Nobody sees the probe's console: its output is read and dropped.
    options.captureOutput = true;
    Process batch;
    if (!batch.Start({paths.batch, batchFile}, options))
        return false;
    char buffer[4096];
    for (;;) {
        if (stop && stop->load()) {
            batch.Terminate();
            return true;
        }
        if (!batch.WaitOutput(50))
            continue;
        const ssize_t n = batch.Read(buffer, sizeof buffer);
        if (n <= 0)
            break;
        if (output)
            output->append(buffer, static_cast<size_t>(n));
    }
    // The output ends with the batch, or earlier when a program closes it and goes on.
    while (!batch.Wait(50)) {
        if (stop && stop->load()) {
            batch.Terminate();
            return true;
        }
    }
    return true;
}

ProbeResult StartTmpRaw(const ToolPaths& paths, const std::string& source,
                        const std::atomic<bool>* stop) {
    // x264 takes even sizes only; the modes' scripts bring an odd source to even sizes, so the
    // probe measures the rate on the source cut to even sizes.
    std::vector<std::string> script = ProbeScriptLines(source);
    script.push_back("Crop(0, 0, -(Width % 2), -(Height % 2))");
    WriteLinesCrLf(paths.script, script);
    WriteLinesCrLf(paths.probeBatch, ProbeBatchLines(paths));
    // A batch that cannot be started leaves no result, which the read below reports.
    std::string output;
    ExecRaw(paths, paths.probeBatch, &output, stop);
    if (stop && stop->load()) {
        for (const std::string* f :
             {&paths.probeStream, &paths.probeBatch, &paths.probeResult, &paths.script})
            RemoveFileQuietly(*f);
        throw JobError("stopped");
    }

    ProbeResult result;
    {
        std::ifstream in(paths.probeResult, std::ios::binary);
        std::string line;
        if (in) {
            std::getline(in, line);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
        }
        // When the frame server refused the source, its message says why.
        // A crash is named as one.
        std::string error = FrameServerMessage(output);
        if (error.empty())
            error = CrashMessage(output);
        if (line.empty() && !error.empty())
            throw JobError(error);
        if (!in)
            throw JobError("File not found");
        result.FrameRateText = line;
    }
    result.FrameRate = ParseFrameRate(result.FrameRateText);

    RemoveFileQuietly(paths.probeStream);
    RemoveFileQuietly(paths.probeBatch);
    RemoveFileQuietly(paths.probeResult);
    return result;
}

}  // namespace tv
