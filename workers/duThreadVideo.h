#pragma once

#include <string>
#include <thread>
#include <vector>

#include "workers/WorkerNotify.h"

namespace tv {

// The video worker: one x264 run. Its console output (standard output and error on one pipe)
// is read 256 bytes at a time and turned into progress notifications (LParam 0); the end of
// the run is reported with 111 and whether it left a video stream. On abort x264 is ended with
// its process group and nothing more is posted.
class TVid {
  public:
    struct Input {
        std::vector<std::string> argv;  // the x264 command
        std::string videoStream;        // the stream the run must leave
        WorkerTarget target;
    };

    // Starts running at once.
    explicit TVid(Input input);
    // Waits for the thread if nobody has.
    ~TVid();
    TVid(const TVid&) = delete;
    TVid& operator=(const TVid&) = delete;

    // Waits for the end of the thread; later calls return at once.
    void Join();

    static void Execute(const Input& input);

  private:
    std::thread thread_;
};

}  // namespace tv
