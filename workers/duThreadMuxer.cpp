#include "workers/duThreadMuxer.h"

#include <utility>

#include "platform/Process.h"
#include "workers/StageRun.h"

namespace tv {

TMux::TMux(Input input) : Worker(input.target) {
    Run([in = std::move(input)] { Execute(in); });
}

void TMux::Execute(const Input& in) {
    const WorkerTarget& target = in.target;
    const std::atomic<bool>& abort = target.AbortFlag();
    std::string lastMessage;
    for (size_t run = 0; run < in.runs.size(); ++run) {
        if (abort.load())
            return;
        ProcessOptions options;
        options.captureOutput = true;
        options.niceness = 19;
        Process mp4box;
        std::string error;
        if (!mp4box.Start(in.runs[run], options, &error)) {
            target.Post(kWorkerDone, kNotifyMux, {false, false, error});
            return;
        }
        OutputTail tail;
        if (!Supervise(
                mp4box, 100, [&] { target.Post(1, kNotifyMux); }, abort, tail))
            return;
        const bool mayFail = run == 1 && !in.audioExpected;
        if (mp4box.ExitCode() != 0 && !mayFail) {
            target.Post(kWorkerDone, kNotifyMux,
                        {false, false, ToolFailure("MP4Box", mp4box.ExitCode(), tail)});
            return;
        }
        lastMessage = tail.LastLine();
    }
    if (!FileHasData(in.outFile)) {
        target.Post(kWorkerDone, kNotifyMux, {false, false, "MP4Box wrote no " + in.outFile});
        return;
    }
    target.Post(kWorkerDone, kNotifyMux, {true, false, lastMessage});
}

}  // namespace tv
