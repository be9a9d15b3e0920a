/*
 * Owns one thread per worker: Run starts it, and Join or the destructor waits for it once.
 */
#include "workers/Worker.h"

#include <utility>

namespace tv {

Worker::~Worker() {
    Join();
}

void Worker::Join() {
    if (thread_.joinable())
        thread_.join();
}

void Worker::Run(std::function<void()> body) {
    thread_ = std::thread(std::move(body));
}

}  // namespace tv
