/*
 * Prepares a job before anything encodes: it derives pass counts from the ticks, checks inputs and
 * outputs, runs the frame-rate probe, fills the mode records and copies everything into a
 * JobSetup. PrepareJobStart drives these steps in order. Any JobError or other exception thrown
 * along the way becomes Outcome Error carrying the exception's text. wm is updated in place even
 * when the result is not Ready.
 */
#include "job/JobStart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <utility>

#include "job/Commands.h"
#include "platform/AtomicFile.h"

namespace tv {

namespace {

bool PathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Only the outcome and the message are set; Probe and Setup keep their defaults.
JobStartResult Outcome(JobStartOutcome outcome, std::string error = {}) {
    JobStartResult r;
    r.Outcome = outcome;
    r.Error = std::move(error);
    return r;
}

// Output-name suffixes, indexed by mode number from kPreview to kDeluxe.
const char* const kSuffixes[] = {"", "_preview", "_standard", "_deluxe"};

}  // namespace

size_t MaxArgumentBytes() {
    // MAX_ARG_STRLEN: one argument of a program, its closing NUL included, is at most 32 pages.
    const long page = ::sysconf(_SC_PAGESIZE);
    // With 4096-byte pages this gives 131072 bytes. When sysconf reports no page size, 4096 is
    // assumed.
    return static_cast<size_t>(page > 0 ? page : 4096) * 32;
}

void CheckOutputs(const WorkModes& wm, const JobStartRequest& request) {
    for (int m = kPreview; m <= kDeluxe; ++m) {
        if (wm[m].Passes == 0)
            continue;
        // A copy, so the suffix and output name can be set for the check without touching the
        // caller's records.
        WMR mode = wm[m];
        mode.Suffix = kSuffixes[m];
        mode.OutFile = IncName(request.Source, mode.Suffix);
        const std::filesystem::path out(mode.OutFile);
        // A bare file name has an empty parent, so the current folder "." is the one tested.
        const std::string dir = out.parent_path().empty() ? "." : out.parent_path().string();
        if (::access(dir.c_str(), W_OK | X_OK) != 0) {
            throw JobError("Cannot write the MP4 into the folder \"" + dir + "\". " +
                           std::strerror(errno));
        }
        // The muxer writes a hidden temporary beside the output, and MP4Box one of that in turn.
        const long nameMax = ::pathconf(dir.c_str(), _PC_NAME_MAX);
        const size_t longest = AtomicTempNameLength(out.filename().string(), 2);
        // A nameMax of zero or less means pathconf gave no limit, and the length check is skipped.
        if (nameMax > 0 && longest > static_cast<size_t>(nameMax)) {
            throw JobError("The name of the MP4 is too long for its folder: \"" +
                           out.filename().string() + "\" needs temporary names of " +
                           std::to_string(longest) + " bytes, the file system allows " +
                           std::to_string(nameMax) + ". Give the source a shorter name.");
        }
        // In debug mode the mux run carries no tag options, so there is no tag argument to
        // measure.
        if (request.DebugMode)
            continue;
        // The tags travel as one argument of MP4Box; "x.x" stands for the three characters of
        // the version.
        const Command tags =
            MuxTagsCommand(request.Paths, mode, request.Author, request.Title, "x.x", false);
        for (const std::string& arg : tags.Argv()) {
            // The +1 counts the closing NUL, which MaxArgumentBytes also includes.
            if (arg.size() + 1 > MaxArgumentBytes()) {
                throw JobError("The author and the title are too long for the tags: they take " +
                               std::to_string(arg.size() + 1) +
                               " bytes on the muxer's command line, which carries at most " +
                               std::to_string(MaxArgumentBytes()) +
                               " bytes in one argument. Shorten them.");
            }
        }
    }
}

void SetModeNames(WorkModes& wm, const UiTexts& texts) {
    for (int m = kPreview; m <= kDeluxe; ++m)
        wm[m].ModeName = texts.ModeNames[m];
}

JobStartResult PrepareJobStart(const JobStartRequest& request, WorkModes& wm) {
    // Pass counts are set before the no-source return, so wm follows the ticks even when nothing
    // runs.
    SetPassesFromTicks(wm, request.Ticks);
    if (request.Source.empty())
        return Outcome(JobStartOutcome::NoSource);

    JobStartResult result;
    try {
        CheckJobInputs(wm, request.Ticks, request.Source);
        CheckOutputs(wm, request);
        // ProbeFailed stays true only when StartTmpRaw itself throws; a throw from the earlier
        // checks leaves it false.
        result.ProbeFailed = true;
        result.Probe = StartTmpRaw(request.Paths, request.Source, request.Stop);
        result.ProbeFailed = false;
        // The probe has already run, so a NothingToDo result still carries its frame rate.
        if (wm[kPreview].Passes + wm[kStandard].Passes + wm[kDeluxe].Passes == 0) {
            result.Outcome = JobStartOutcome::NothingToDo;
            return result;
        }
        // The probe can take a long time, so the source is checked again before FillWM uses it.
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
    // This runs outside the try block and only on the path that reaches Ready.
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
