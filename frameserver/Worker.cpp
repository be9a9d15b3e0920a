/*
 * Runs posted jobs on one thread from a ring of slots. Post, Wait and Loop share the counters
 * under one mutex and condition variable, which is notified on every change.
 */
#include "frameserver/Worker.h"

namespace tv::fs {

// A capacity of 0 becomes 1 so the slot index modulo ring_.size() never divides by zero.
Worker::Worker(size_t capacity) : ring_(capacity < 1 ? 1 : capacity), thread_([this] { Loop(); }) {}

Worker::~Worker() {
    {
        std::lock_guard<std::mutex> lock(m_);
        quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

Worker::Ticket Worker::Post(Job job) {
    std::unique_lock<std::mutex> lock(m_);
    // The ring is full when capacity jobs are unfinished: with 3 slots, posted 5 and finished 2,
    // the poster waits.
    cv_.wait(lock, [&] { return posted_ - finished_ < ring_.size(); });
    ring_[posted_ % ring_.size()] = std::move(job);
    ++posted_;
    cv_.notify_all();
    return posted_;
}

void Worker::Wait(Ticket t) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return finished_ >= t; });
    if (failed_ != 0 && failed_ <= t) {
        std::exception_ptr error = std::move(error_);
        error_ = nullptr;
        failed_ = 0;
        std::rethrow_exception(error);
    }
}

void Worker::Loop() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        // quit_ is checked before anything else, so jobs still queued at destruction never run.
        cv_.wait(lock, [&] { return quit_ || finished_ < posted_; });
        if (quit_)
            return;
        const Ticket t = finished_ + 1;
        Job job = std::move(ring_[finished_ % ring_.size()]);
        ring_[finished_ % ring_.size()] = nullptr;
        // This is read under the lock. The job then runs unlocked so the poster can post and wait
        // meanwhile.
        const bool drop = failed_ != 0;
        lock.unlock();
        std::exception_ptr error;
        if (!drop) {
            try {
                job();
            } catch (...) {
                error = std::current_exception();
            }
        }
        job = nullptr;  // what the job holds goes before the poster learns it has finished
        lock.lock();
        if (error) {
            failed_ = t;
            error_ = std::move(error);
        }
        // finished_ moves after the error is stored, so a Wait woken here sees both.
        finished_ = t;
        cv_.notify_all();
    }
}

}  // namespace tv::fs
