#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tv::fs {

// One thread kept for the life of its owner that runs posted jobs one after another, in the
// order they were posted, beside the thread that posts them. The frame reader runs ahead of the
// writer on it, and the resizer runs its second band on it.
//
// Only one thread posts and waits. Jobs are held in a fixed ring of `capacity` slots, so posting
// allocates nothing as long as the job fits std::function's inline storage (two pointers).
// Once a job throws, the jobs behind it are dropped unrun until a Wait has handed its exception
// over; the jobs after that run again.
class Worker {
  public:
    using Job = std::function<void()>;
    using Ticket = uint64_t;  // 1 for the first job posted, then 2, 3, ...

    explicit Worker(size_t capacity = 1);
    // Drops the jobs not yet started and waits for the one running.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Queues job behind the others; blocks while `capacity` posted jobs have not finished.
    Ticket Post(Job job);

    // Waits until job t has finished or was dropped. Rethrows the exception of the first job
    // that threw, when that job is t or one posted before it.
    void Wait(Ticket t);

  private:
    void Loop();

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Job> ring_;  // job t sits in ring_[(t - 1) % ring_.size()]
    Ticket posted_ = 0;
    Ticket finished_ = 0;
    Ticket failed_ = 0;  // the job whose exception is waiting to be handed over, 0 when none
    std::exception_ptr error_;
    bool quit_ = false;
    std::thread thread_;  // last: starts once the state above exists
};

}  // namespace tv::fs
