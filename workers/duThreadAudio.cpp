#include "workers/duThreadAudio.h"

#include <utility>

#include "platform/Process.h"
#include "workers/StageRun.h"

namespace tv {

TAud::TAud(Input input) : Worker(input.target) {
    Run([in = std::move(input)] { Execute(in); });
}

SoundCheck CheckScriptSound(const std::string& wavi, const std::string& script,
                            const std::atomic<bool>& abort, std::string* message) {
    ProcessOptions options;
    options.captureOutput = true;
    options.niceness = 0;
    Process p;
    std::string error;
    if (!p.Start({wavi, script, "-"}, options, &error)) {
        if (message)
            *message = error;
        return SoundCheck::HasSound;  // cannot tell: not taken as a clip without sound
    }
    std::string head;
    OutputTail tail;
    char buffer[4096];
    for (;;) {
        if (abort.load()) {
            p.Terminate();
            return SoundCheck::Aborted;
        }
        if (!p.WaitOutput(100))
            continue;
        ssize_t n = p.Read(buffer, sizeof buffer);
        if (n <= 0)
            break;
        tail.Append(buffer, static_cast<size_t>(n));
        head.append(buffer, static_cast<size_t>(n));
        if (head.find("RIFF") != std::string::npos) {
            p.Terminate();
            return SoundCheck::HasSound;
        }
        if (head.size() > 65536) {
            p.Terminate();
            // Much said without a WAV header: not the no-sound case.
            return SoundCheck::HasSound;
        }
    }
    while (!p.Wait(100)) {
        if (abort.load()) {
            p.Terminate();
            return SoundCheck::Aborted;
        }
    }
    // Only wavi's own word that the clip has no audio track counts: a script it cannot open
    // (a source gone since the video stage, say) is a failure, not a clip without sound.
    const std::string last = tail.LastLine();
    if (p.ExitCode() == 0 || last.find("no audio") == std::string::npos)
        return SoundCheck::HasSound;
    if (message)
        *message = last;
    return SoundCheck::NoSound;
}

void TAud::Execute(const Input& in) {
    const WorkerTarget& target = in.target;
    ProcessOptions options;
    options.captureOutput = true;
    options.niceness = in.niceness;
    Process batch;
    std::string error;
    if (!batch.Start({in.batchProgram, in.batchFile}, options, &error)) {
        target.Post(kWorkerDone, kNotifyAudio, {false, false, error});
        return;
    }
    OutputTail tail;
    const std::atomic<bool>& abort = target.AbortFlag();
    if (!Supervise(
            batch, 250, [&] { target.Post(1, kNotifyAudio); }, abort, tail))
        return;
    if (batch.ExitCode() == 0 && FileHasData(in.audioStream)) {
        target.Post(kWorkerDone, kNotifyAudio, {true, false, tail.LastLine(), tail.Warnings()});
        return;
    }
    StageOutcome outcome{false, false, ToolFailure("the audio batch", batch.ExitCode(), tail)};
    // 127: a program of the line could not be started; the interpreter's word on it says more
    // than what the other program said about the broken pipe.
    const std::string notStarted = tail.LastLineStartingWith("batch: ");
    if (batch.ExitCode() == 127 && !notStarted.empty())
        outcome.message = notStarted;
    if (batch.ExitCode() == 0)
        outcome.message = "no audio stream was written: " + outcome.message;
    std::string soundMessage;
    switch (CheckScriptSound(in.wavi, in.script, abort, &soundMessage)) {
        case SoundCheck::Aborted:
            return;
        case SoundCheck::NoSound:
            outcome = {false, true, soundMessage};
            break;
        case SoundCheck::HasSound:
            break;
    }
    target.Post(kWorkerDone, kNotifyAudio, std::move(outcome));
}

}  // namespace tv
