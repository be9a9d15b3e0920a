#include "job/JobStart.h"

#include <sys/stat.h>

#include <exception>
#include <utility>

namespace tv {

namespace {

bool PathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

JobStartResult Outcome(JobStartOutcome outcome, std::string error = {}) {
    JobStartResult r;
    r.Outcome = outcome;
    r.Error = std::move(error);
    return r;
}

}  // namespace

void SetModeNames(WorkModes& wm, const UiTexts& texts) {
    for (int m = kPreview; m <= kDeluxe; ++m)
        wm[m].ModeName = texts.ModeNames[m];
}

JobStartResult PrepareJobStart(const JobStartRequest& request, WorkModes& wm) {
    SetPassesFromTicks(wm, request.Ticks);
    if (request.Source.empty())
        return Outcome(JobStartOutcome::NoSource);

    JobStartResult result;
    try {
        CheckJobInputs(wm, request.Ticks, request.Source);
        result.ProbeFailed = true;
        result.Probe = StartTmpRaw(request.Paths, request.Source);
        result.ProbeFailed = false;
        if (wm[kPreview].Passes + wm[kStandard].Passes + wm[kDeluxe].Passes == 0) {
            result.Outcome = JobStartOutcome::NothingToDo;
            return result;
        }
        if (!PathExists(request.Source)) {
            result.Outcome = JobStartOutcome::SourceVanished;
            return result;
        }
        FillWM(wm, request.Ticks, request.Source, result.Probe.FrameRateText);
    } catch (const std::exception& e) {
        result.Outcome = JobStartOutcome::Error;
        result.Error = e.what();
        return result;
    }
    SetModeNames(wm, request.Texts);

    JobSetup& s = result.Setup;
    s.Paths = request.Paths;
    s.Modes = wm;
    s.Source = request.Source;
    s.Author = request.Author;
    s.Title = request.Title;
    s.FrameRate = result.Probe.FrameRate;
    s.DebugMode = request.DebugMode;
    result.Outcome = JobStartOutcome::Ready;
    return result;
}

}  // namespace tv
