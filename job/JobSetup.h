#pragma once

#include <cstdint>
#include <string>

#include "job/Wmr.h"
#include "platform/ToolPaths.h"

namespace tv {

// A prepared job: what the sequencer and the stages read. The runner keeps its own copy, so a
// source chosen in the window after Start changes nothing for the running job.
struct JobSetup {
    ToolPaths Paths;
    WorkModes Modes;     // filled by FillWM, ModeName set, Passes from the ticks
    std::string Source;  // the source chosen at Start
    std::string Author;  // as typed
    std::string Title;   // as typed
    uint8_t FrameRate = 0;
    bool DebugMode = false;
    // When set, a file to which the runner adds the path of every temporary file it makes
    // beside an output, so that whoever cleans up after a killed run can remove them.
    std::string OwnFilesList;
};

}  // namespace tv
