#pragma once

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
// files. Throws JobError("File not found") when there is no result, or the parse error of
// ParseFrameRate.
ProbeResult StartTmpRaw(const ToolPaths& paths, const std::string& source);

// Runs a batch file through our batch interpreter at the lowest priority and waits for it.
// Returns false when the interpreter cannot be started.
bool ExecRaw(const ToolPaths& paths, const std::string& batchFile);

}  // namespace tv
