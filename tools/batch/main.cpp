// tools/batch: `batch FILE` runs a batch file as the job writes them (CR LF or LF lines): each
// line in order, programs started straight from their argument lists (never through a shell),
// two programs on one line joined by a pipe. The programs stay in this process group, so ending
// the group ends everything.
//
// A line fails when any program of it fails. Its status is that of the program the failure
// belongs to (see PipeFailure): the first failed one in pipe order, passing over a writer whose
// reader had already ended (its "Broken pipe" is the reader's doing); 127 when a program cannot
// be started. The programs' output passes through unchanged, and a failed line ends with one
// more line that names the failed program with its own last output line, so that whoever reads
// the batch's last line learns which program failed and why. The batch exits with the status
// of its last line.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileIo.h"
#include "platform/Process.h"
#include "tools/batch/BatchLine.h"

namespace {

constexpr size_t kTailKeep = 8192;

std::string FdPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

void CloseFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void Say(const std::string& line) {
    const std::string text = line + "\n";
    tv::WriteAll(2, text.data(), text.size());
}

// Our own standard input, to hand on to the first program (or /dev/null when there is none).
std::string OwnInput() {
    int fd = ::open(FdPath(0).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    ::close(fd);
    return FdPath(0);
}

// One program of a line and what the batch keeps of it while it runs.
struct Member {
    tv::Process process;
    bool started = false;
    std::string startError;
    bool ended = false;
    int pidFd = -1;      // readable once the program has ended
    int errFd = -1;      // its standard error
    int outFd = -1;      // its standard output (the last program of the line only)
    int readerEnd = -1;  // our copy of the reading end of its output pipe (see RunLine)
    bool brokenPipe = false;
    std::string tail;  // the end of everything it wrote to us
};

// Starts argv with its standard error on a pipe of ours. The child takes its standard error
// from ours, so ours points at the pipe for the moment of the start.
bool StartWithOwnErrors(Member& m, const tv::BatchCommand& argv,
                        const tv::ProcessOptions& options) {
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        m.startError = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    ::dup2(errPipe[1], 2);
    m.started = m.process.Start(argv, options, &m.startError);
    if (saved >= 0) {
        ::dup2(saved, 2);
        ::close(saved);
    } else {
        ::close(2);
    }
    ::close(errPipe[1]);
    if (m.started)
        m.errFd = errPipe[0];
    else
        ::close(errPipe[0]);
    return m.started;
}

// Copies what is ready on fd to where (1 or 2) and into the member's tail; false at its end.
bool Forward(Member& m, int& fd, int where) {
    char buffer[65536];
    const ssize_t n = tv::ReadSome(fd, buffer, sizeof buffer);
    if (n <= 0) {
        CloseFd(fd);
        return false;
    }
    // A failed write means nobody reads our output any more: the programs still get theirs
    // drained.
    tv::WriteAll(where, buffer, static_cast<size_t>(n));
    m.tail.append(buffer, static_cast<size_t>(n));
    if (m.tail.size() > 2 * kTailKeep)
        m.tail.erase(0, m.tail.size() - kTailKeep);
    return true;
}

// A program's output pipe: while its reader runs, we hold a reading end too, so the writer
// cannot see a broken pipe before we have seen its reader end. When the reader ends while the
// writer still holds the pipe, the writer is marked, and our end is closed so that it sees the
// pipe broken as it would without us.
void ReaderEnded(std::vector<std::unique_ptr<Member>>& members, size_t reader) {
    if (reader == 0)
        return;
    Member& writer = *members[reader - 1];
    if (writer.readerEnd < 0)
        return;
    // The writer meets a broken pipe only if it still holds its end: a pipe without writers
    // reports a hang-up on its reading end.
    pollfd p{writer.readerEnd, POLLIN, 0};
    if (::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0)
        writer.brokenPipe = true;
    CloseFd(writer.readerEnd);
}

int RunLine(const std::vector<tv::BatchCommand>& pipeline, const std::string& file, int number) {
    const size_t n = pipeline.size();
    std::vector<std::unique_ptr<Member>> members;
    int prevRead = -1;
    for (size_t i = 0; i < n; ++i) {
        members.push_back(std::make_unique<Member>());
        Member& m = *members.back();
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            m.startError = std::string("cannot create a pipe: ") + std::strerror(errno);
        } else {
            tv::ProcessOptions options;
            options.niceness = 0;             // the caller chose our priority
            options.newProcessGroup = false;  // ending our group ends the programs
            options.stdinPath = i == 0 ? OwnInput() : FdPath(prevRead);
            options.stdoutPath = FdPath(fds[1]);
            StartWithOwnErrors(m, pipeline[i], options);
            ::close(fds[1]);
        }
        if (m.started)
            m.pidFd = static_cast<int>(::syscall(SYS_pidfd_open, m.process.Pid(), 0));
        if (i > 0) {
            Member& writer = *members[i - 1];
            // Our copy of the pipe's reading end is kept while the reader runs.
            if (m.started && writer.started && m.pidFd >= 0) {
                writer.readerEnd = prevRead;
            } else {
                if (writer.started && !m.started)
                    writer.brokenPipe = true;
                ::close(prevRead);
            }
        }
        prevRead = fds[0];
    }
    // The last program's standard output is ours to pass on.
    members.back()->outFd = prevRead;
    if (!members.back()->started)
        CloseFd(members.back()->outFd);

    for (;;) {
        std::vector<pollfd> polls;
        std::vector<std::pair<size_t, int>> what;  // member, 0 pid, 1 error, 2 output
        bool running = false, unwatched = false;
        for (size_t i = 0; i < n; ++i) {
            Member& m = *members[i];
            if (m.started && !m.ended) {
                if (m.pidFd >= 0) {
                    polls.push_back({m.pidFd, POLLIN, 0});
                    what.emplace_back(i, 0);
                    running = true;
                } else if (m.process.Wait(0)) {
                    m.ended = true;  // no pidfd: reaped here, the pipe order alone decides
                } else {
                    running = unwatched = true;
                }
            }
            if (m.errFd >= 0) {
                polls.push_back({m.errFd, POLLIN, 0});
                what.emplace_back(i, 1);
            }
            if (m.outFd >= 0) {
                polls.push_back({m.outFd, POLLIN, 0});
                what.emplace_back(i, 2);
            }
        }
        if (polls.empty() && !running)
            break;
        // Once every program has ended, only what is already in the pipes is read: a program
        // left behind by one of them could hold a pipe open.
        const int timeout = !running ? 0 : unwatched ? 100 : -1;
        int ready = ::poll(polls.data(), polls.size(), timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            if (!running)
                break;
            continue;
        }
        for (size_t k = 0; k < polls.size(); ++k) {
            if (polls[k].revents == 0)
                continue;
            Member& m = *members[what[k].first];
            switch (what[k].second) {
                case 0:
                    m.ended = true;
                    ReaderEnded(members, what[k].first);
                    break;
                case 1:
                    Forward(m, m.errFd, 2);
                    break;
                case 2:
                    Forward(m, m.outFd, 1);
                    break;
            }
        }
    }

    std::vector<int> statuses(n, 0);
    std::vector<bool> brokenPipe(n, false);
    for (size_t i = 0; i < n; ++i) {
        Member& m = *members[i];
        if (m.started) {
            m.process.Wait();
            statuses[i] = m.process.ExitCode();
        } else {
            statuses[i] = 127;
        }
        brokenPipe[i] = m.brokenPipe;
        CloseFd(m.pidFd);
        CloseFd(m.errFd);
        CloseFd(m.outFd);
        CloseFd(m.readerEnd);
    }
    const int failed = tv::PipeFailure(statuses, brokenPipe);
    const std::string where = "batch: " + file + ", line " + std::to_string(number) + ": ";
    for (size_t i = 0; i < n; ++i) {
        if (!members[i]->started && static_cast<int>(i) != failed)
            Say(where + members[i]->startError);
    }
    if (failed < 0)
        return 0;
    const Member& m = *members[static_cast<size_t>(failed)];
    if (!m.started)
        Say(where + m.startError);
    else
        Say(tv::FailureLine(pipeline[static_cast<size_t>(failed)][0], tv::LastOutputLine(m.tail),
                            statuses[static_cast<size_t>(failed)]));
    return statuses[static_cast<size_t>(failed)];
}

}  // namespace

int main(int argc, char** argv) {
    // A reader of our output that goes away must not end us while programs still run.
    ::signal(SIGPIPE, SIG_IGN);
    if (argc != 2) {
        std::fprintf(stderr, "usage: batch FILE\n");
        return 2;
    }
    const std::string file = argv[1];
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "batch: cannot open %s: %s\n", file.c_str(), std::strerror(errno));
        return 1;
    }
    int status = 0;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string error;
        std::vector<tv::BatchCommand> pipeline = tv::SplitBatchLine(line, &error);
        if (!error.empty()) {
            std::fprintf(stderr, "batch: %s, line %d: %s\n", file.c_str(), number, error.c_str());
            status = 1;
            continue;
        }
        if (pipeline.empty())
            continue;
        status = RunLine(pipeline, file, number);
    }
    return status;
}
