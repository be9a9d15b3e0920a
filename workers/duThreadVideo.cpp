/*
 * Runs one x264 process for the video stage. Its output is read in chunks, kept in a tail for the
 * final message and parsed for progress percentages, which are posted as ticks. Once output ends,
 * the process is awaited while the abort flag is polled every 100 ms. On abort x264 is ended and
 * nothing is posted. Otherwise the exit code and whether the stream has data decide the outcome
 * posted with kWorkerDone.
 */
#include "workers/duThreadVideo.h"

#include <utility>

#include "job/Commands.h"
#include "platform/Process.h"
#include "workers/StageRun.h"

namespace tv {

TVid::TVid(Input input) : Worker(input.target) {
    Run([in = std::move(input)] { Execute(in); });
}

void TVid::Execute(const Input& in) {
    const WorkerTarget& target = in.target;
    ProcessOptions options;
    options.captureOutput = true;
    options.niceness = 19;
    Process x264;
    std::string error;
    if (!x264.Start(in.argv, options, &error)) {
        target.Post(kWorkerDone, kNotifyVideo, {false, false, error});
        return;
    }
    OutputTail tail;
    char buffer[256];
    while (!target.Aborted()) {
        // The flag is looked at least every 100 ms, also while x264 prints nothing.
        if (!x264.WaitOutput(100))
            continue;
        ssize_t n = x264.Read(buffer, sizeof buffer);
        if (n <= 0)
            break;
        tail.Append(buffer, static_cast<size_t>(n));
        int percent = 0;
        // Progress is parsed chunk by chunk; a chunk without a progress figure posts nothing.
        if (ParseProgressChunk(std::string(buffer, static_cast<size_t>(n)), &percent))
            target.Post(percent, kNotifyVideo);
    }
    // Waits for the exit in 100 ms slices, so an abort during the wait is still noticed.
    while (!target.Aborted() && !x264.Wait(100)) {
    }
    if (target.Aborted()) {
        x264.Terminate();
        return;
    }
    StageOutcome outcome;
    if (x264.ExitCode() != 0) {
        outcome = {false, false, ToolFailure("x264", x264.ExitCode(), tail)};
    } else if (!FileHasData(in.videoStream)) {
        std::string last = tail.LastLine();
        outcome = {false, false,
                   "x264 wrote no video stream" + (last.empty() ? std::string() : ": " + last)};
    } else {
        outcome.message = tail.LastLine();
        outcome.warnings = tail.Warnings();
    }
    // A full work folder is named as such, not as x264's last progress line.
    if (!outcome.ok) {
        if (std::string full = FullDiskMessage(in.videoStream); !full.empty())
            outcome.message = std::move(full);
    }
    target.Post(kWorkerDone, kNotifyVideo, std::move(outcome));
}

}  // namespace tv
