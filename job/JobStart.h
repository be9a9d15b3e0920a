#pragma once

#include <atomic>
#include <string>

#include "job/JobSetup.h"
#include "job/Probe.h"
#include "job/UiTexts.h"
#include "job/Wmr.h"
#include "platform/ToolPaths.h"

namespace tv {

// What a front end hands to job start: the mode ticks, the source and everything the prepared
// job carries besides the work-mode records.
struct JobStartRequest {
    ModeTicks Ticks;
    std::string Source;
    ToolPaths Paths;
    UiTexts Texts;
    std::string Author;
    std::string Title;
    bool DebugMode = false;
    // When given: set from another thread or a signal handler, it ends the frame-rate probe at
    // once (the start then fails with "stopped").
    const std::atomic<bool>* Stop = nullptr;
};

enum class JobStartOutcome {
    Ready,           // Setup holds the prepared job: hand it to the job runner
    NoSource,        // no source was given; nothing was run
    NothingToDo,     // the probe ran, but no mode has passes
    SourceVanished,  // the source no longer exists after the probe
    Error,           // Error holds the message; the job does not start
};

struct JobStartResult {
    JobStartOutcome Outcome = JobStartOutcome::Error;
    std::string Error;         // for Outcome Error: the message, as the runtime gives it
    bool ProbeFailed = false;  // the error came from the frame-rate probe
    ProbeResult Probe;         // once the probe has yielded a frame rate
    JobSetup Setup;            // for Outcome Ready
};

// The window-free part of job start, in order: pass counts from the ticks (SetPassesFromTicks),
// the no-source test, the input checks (CheckJobInputs), the frame-rate probe (StartTmpRaw),
// the pass-sum test, the vanished-source test, FillWM and the mode names from the texts.
// wm holds the mode settings and is updated in place, as the window keeps its records; on
// Ready, Setup.Modes is a copy of it. The probe blocks the calling thread.
JobStartResult PrepareJobStart(const JobStartRequest& request, WorkModes& wm);

// What can be checked of the outputs before anything runs, for every mode with passes: the
// folder of its MP4 can be written, the MP4's name and the temporary names made for it fit the
// file system's NAME_MAX, and the tags fit in one program argument (MaxArgumentBytes). Throws
// JobError with a message that says which and why.
void CheckOutputs(const WorkModes& wm, const JobStartRequest& request);
// The largest program argument the system takes, its closing NUL included (MAX_ARG_STRLEN).
size_t MaxArgumentBytes();

// Sets every record's ModeName from the texts.
void SetModeNames(WorkModes& wm, const UiTexts& texts);

}  // namespace tv
