#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/ToolPaths.h"

namespace tv {

struct ProbeResult {
    std::string FrameRateText;  // the first line of the probe result, as read ("23.976")
    uint8_t FrameRate = 0;      // that value rounded half to even, low 8 bits
};

// The frame-rate probe: writes the probe script and batch into the work folder, runs the batch
// at the lowest priority and waits for it, reads the probe result and removes the probe's work
// files. The probe script cuts an odd source to even sizes. Throws JobError with the frame
// server's message when it refused the source, JobError("File not found") when there is no
// result, or the parse error of ParseFrameRate. When stop is given and becomes true, the probe's
// processes are ended at once (their whole group), its work files removed and
// JobError("stopped") thrown.
ProbeResult StartTmpRaw(const ToolPaths& paths, const std::string& source,
                        const std::atomic<bool>* stop = nullptr);

// Runs a batch file through our batch interpreter at the lowest priority and waits for it; its
// console output goes to *output when given. Returns false when the interpreter cannot start.
// When stop becomes true (looked at every 50 ms) the batch is ended with its whole group.
bool ExecRaw(const ToolPaths& paths, const std::string& batchFile, std::string* output = nullptr,
             const std::atomic<bool>* stop = nullptr);

}  // namespace tv
