#pragma once

#include <functional>
#include <thread>

#include "workers/WorkerNotify.h"

namespace tv {

// What the video, audio and mux workers share: a thread of their own, started by the worker's
// constructor and waited for exactly once (by Join, or by the destructor when nobody has), and
// the target their notifications go to, which carries the worker's serial and the abort flag
// the run polls.
class Worker {
  public:
    // Waits for the thread if nobody has.
    virtual ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Waits for the end of the thread; later calls return at once.
    void Join();

    // The serial every notification of this worker carries.
    int Serial() const { return target_.serial; }

  protected:
    explicit Worker(const WorkerTarget& target) : target_(target) {}

    // Runs body on the worker's thread. Called once, at the end of the most derived
    // constructor; body holds its own copy of everything the run reads.
    void Run(std::function<void()> body);

  private:
    WorkerTarget target_;
    std::thread thread_;
};

}  // namespace tv
