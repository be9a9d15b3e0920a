#include "frameserver/Serve.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "frameserver/Y4m.h"

namespace tv::fs {

namespace {

// Frames made by one thread and written by another, at most kDepth waiting.
class FrameQueue {
  public:
    static constexpr size_t kDepth = 2;

    // Producer side: false when the consumer has stopped.
    bool Push(FramePtr f) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return stopped_ || q_.size() < kDepth; });
        if (stopped_)
            return false;
        q_.push_back(std::move(f));
        cv_.notify_all();
        return true;
    }
    void Fail(std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(m_);
        error_ = e;
        cv_.notify_all();
    }
    // Consumer side: the next frame, or rethrows the producer's error.
    FramePtr Pop() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return !q_.empty() || error_; });
        if (q_.empty())
            std::rethrow_exception(error_);
        FramePtr f = std::move(q_.front());
        q_.pop_front();
        cv_.notify_all();
        return f;
    }
    void Stop() {
        std::lock_guard<std::mutex> lock(m_);
        stopped_ = true;
        q_.clear();
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<FramePtr> q_;
    std::exception_ptr error_;
    bool stopped_ = false;
};

// Lets a pipe hold a whole frame (up to 1 MiB, what any user may ask for by default), so that
// the reader wakes once a frame rather than for each 64 KiB of it. Other kinds
// of output, and a pipe that cannot grow, stay as they are.
void GrowPipe(int fd, size_t frameSize) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
        return;
    const int want = static_cast<int>(std::min<size_t>(frameSize, size_t{1} << 20));
    const int have = ::fcntl(fd, F_GETPIPE_SZ);
    if (have >= 0 && have < want)
        ::fcntl(fd, F_SETPIPE_SZ, want);
}

}  // namespace

ServeResult ServeY4m(Clip& clip, int64_t count, int fd) {
    GrowPipe(fd, Y4mFrameSize(clip.Video()));
    const std::string header = Y4mHeader(clip.Video());
    if (!WriteAll(fd, header.data(), header.size()))
        return ServeResult::kReaderGone;
    FrameQueue queue;
    std::thread producer([&] {
        try {
            for (int64_t n = 0; n < count; ++n)
                if (!queue.Push(clip.GetFrame(n)))
                    return;
        } catch (...) {
            queue.Fail(std::current_exception());
        }
    });
    ServeResult result = ServeResult::kDone;
    std::exception_ptr error;
    std::vector<iovec> scratch;
    try {
        for (int64_t n = 0; n < count; ++n) {
            FramePtr f = queue.Pop();
            if (!WriteY4mFrame(fd, *f, &scratch)) {
                result = ServeResult::kReaderGone;
                break;
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    queue.Stop();
    producer.join();
    if (error)
        std::rethrow_exception(error);
    return result;
}

}  // namespace tv::fs
