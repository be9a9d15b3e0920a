#pragma once

#include <array>
#include <string>
#include <vector>

#include "workers/Worker.h"

namespace tv {

// The mux worker: the three MP4Box runs (video only, video and audio, tags) in turn at the
// lowest priority, a tick (WParam 1, LParam 2) every 100 ms, and 111 after the third. A run
// that cannot start or fails ends the stage as failed, except the second run when there is no
// audio to add (a clip without sound: the file of the first run stays and is tagged). The
// stage fails too when no MP4 is left. On abort the running MP4Box is ended with its group and
// nothing more is posted.
class TMux : public Worker {
  public:
    struct Input {
        std::array<std::vector<std::string>, 3> runs;  // CmdMuxVideo, CmdLine, CmdMuxTags
        std::string outFile;
        bool audioExpected = true;
        WorkerTarget target;
        // The sound is the job's own: the MP4 is checked to hold it as long as the video.
        bool soundLastsAsVideo = false;
    };

    // Starts running at once.
    explicit TMux(Input input);

    static void Execute(const Input& input);
};

}  // namespace tv
