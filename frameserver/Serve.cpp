#include "frameserver/Serve.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "frameserver/Worker.h"
#include "frameserver/Y4m.h"
#include "platform/FileIo.h"

namespace tv::fs {

namespace {

// Frames made ahead of the one being written: the frame-making thread stays up to this many
// frames ahead of the writer.
constexpr size_t kAhead = 3;

// The frames made ahead, each in the slot of its number modulo kAhead.
struct ReadAhead {
    Clip* clip;
    FramePtr slots[kAhead];

    // A job of two words, small enough for std::function to hold without allocating.
    Worker::Ticket Post(Worker& worker, int64_t n) {
        return worker.Post([this, n] { slots[n % kAhead] = clip->GetFrame(n); });
    }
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
    ReadAhead ahead{&clip, {}};
    Worker worker(kAhead);  // after ahead: its jobs write there until it is gone
    int64_t posted = 0;
    for (; posted < count && posted < static_cast<int64_t>(kAhead); ++posted)
        ahead.Post(worker, posted);
    ServeResult result = ServeResult::kDone;
    std::vector<iovec> scratch;
    for (int64_t n = 0; n < count; ++n) {
        worker.Wait(static_cast<Worker::Ticket>(n) + 1);  // rethrows when frame n failed
        FramePtr f = std::move(ahead.slots[n % kAhead]);
        if (posted < count)
            ahead.Post(worker, posted++);
        if (!WriteY4mFrame(fd, *f, &scratch)) {
            result = ServeResult::kReaderGone;
            break;
        }
    }
    return result;
}

}  // namespace tv::fs
