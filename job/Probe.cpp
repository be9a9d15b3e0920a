#include "job/Probe.h"

#include <fstream>

#include "job/Commands.h"
#include "job/Wmr.h"
#include "job/WorkFiles.h"
#include "platform/Process.h"

namespace tv {

bool ExecRaw(const ToolPaths& paths, const std::string& batchFile) {
    ProcessOptions options;
    options.niceness = 19;
    options.newProcessGroup = true;
    // Nobody sees the probe's console: its output is read and dropped.
    options.captureOutput = true;
    Process batch;
    if (!batch.Start({paths.batch, batchFile}, options))
        return false;
    char buffer[4096];
    while (batch.Read(buffer, sizeof buffer) > 0) {
    }
    batch.Wait();
    return true;
}

ProbeResult StartTmpRaw(const ToolPaths& paths, const std::string& source) {
    WriteLinesCrLf(paths.script, ProbeScriptLines(source));
    WriteLinesCrLf(paths.probeBatch, ProbeBatchLines(paths));
    // A batch that cannot be started leaves no result, which the read below reports.
    ExecRaw(paths, paths.probeBatch);

    ProbeResult result;
    {
        std::ifstream in(paths.probeResult, std::ios::binary);
        if (!in)
            throw JobError("File not found");
        std::string line;
        std::getline(in, line);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        result.FrameRateText = line;
    }
    result.FrameRate = ParseFrameRate(result.FrameRateText);

    RemoveFileQuietly(paths.probeStream);
    RemoveFileQuietly(paths.probeBatch);
    RemoveFileQuietly(paths.probeResult);
    return result;
}

}  // namespace tv
