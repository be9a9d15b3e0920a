#include "workers/duThreadMuxer.h"

#include <cstdio>
#include <utility>

#include "media/TrackLengths.h"
#include "platform/Process.h"
#include "workers/StageRun.h"

namespace tv {

namespace {

// The sound of an MP4 lasts as long as its pictures, within one picture; a shorter one was cut
// off (a source changed while the job ran, a sound encoder stopped early) and the file would
// not hold what it says. Empty when the sound is whole, else what is wrong.
std::string ShortSound(const std::string& file) {
    av::TrackLengths lengths;
    std::string error;
    if (!av::ReadTrackLengths(file, &lengths, &error))
        return error;
    if (lengths.sound < 0)
        return "the MP4 has no sound track";
    if (lengths.sound + lengths.frame + 0.001 >= lengths.video)
        return "";
    char text[120];
    std::snprintf(text, sizeof text, "the sound of the MP4 ends early: %.2f s of its %.2f s",
                  lengths.sound, lengths.video);
    return text;
}

}  // namespace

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
    if (in.soundLastsAsVideo) {
        if (std::string wrong = ShortSound(in.outFile); !wrong.empty()) {
            target.Post(kWorkerDone, kNotifyMux, {false, false, std::move(wrong)});
            return;
        }
    }
    target.Post(kWorkerDone, kNotifyMux, {true, false, lastMessage});
}

}  // namespace tv
