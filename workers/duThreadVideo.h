#pragma once

#include <string>
#include <vector>

#include "workers/Worker.h"

namespace tv {

// The video worker: one x264 run. Its console output (standard output and error on one pipe)
// is read 256 bytes at a time and turned into progress notifications (LParam 0); the end of
// the run is reported with 111 and whether it left a video stream. On abort x264 is ended with
// its process group and nothing more is posted.
class TVid : public Worker {
  public:
    struct Input {
        std::vector<std::string> argv;  // the x264 command
        std::string videoStream;        // the stream the run must leave
        WorkerTarget target;
    };

    // Starts running at once.
    explicit TVid(Input input);

    static void Execute(const Input& input);
};

}  // namespace tv
