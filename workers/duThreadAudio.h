#pragma once

#include <string>

#include "workers/Worker.h"

namespace tv {

// The audio worker: runs the audio batch through our batch interpreter (normal priority unless
// told otherwise, in a process group of its own), posts a tick (WParam 1, LParam 1) every
// 250 ms and reports the end with 111. When the batch leaves no audio stream, wavi is asked
// whether the script has sound at all: a clip without sound is reported as such (noAudio), not
// as a failure. On abort the whole group (the interpreter, wavi and neroAacEnc) is ended and
// nothing more is posted.
class TAud : public Worker {
  public:
    struct Input {
        std::string batchProgram;  // tools/batch
        std::string batchFile;     // the audio batch
        std::string audioStream;   // the file the batch must leave
        std::string wavi;          // for the sound check
        std::string script;        // the script the batch reads
        WorkerTarget target;
        int niceness = 0;  // of the batch and its programs; 0 leaves it as it is
    };

    // Starts running at once.
    explicit TAud(Input input);

    static void Execute(const Input& input);
};

// Whether a script yields sound, asked of wavi: none only when wavi ends with an error before
// writing any WAV data and says that the clip has no audio track; message then receives that
// line. Anything else (a WAV stream starting, another error) counts as sound being there.
enum class SoundCheck { HasSound, NoSound, Aborted };
SoundCheck CheckScriptSound(const std::string& wavi, const std::string& script,
                            const std::atomic<bool>& abort, std::string* message);

}  // namespace tv
