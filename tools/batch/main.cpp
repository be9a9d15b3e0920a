// tools/batch: `batch FILE` runs a batch file as the job writes them (CR LF or LF lines): each
// line in order, programs started straight from their argument lists (never through a shell),
// two programs on one line joined by a pipe. The programs stay in this process group, so ending
// the group ends everything. Exits with the status of the last line, 127 when a program of that
// line cannot be started.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "tools/batch/BatchLine.h"

namespace {

std::string FdPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Our own standard input, to hand on to the first program (or /dev/null when there is none).
std::string OwnInput() {
    int fd = ::open(FdPath(0).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    ::close(fd);
    return FdPath(0);
}

int RunLine(const std::vector<tv::BatchCommand>& pipeline, const std::string& file, int number) {
    const size_t n = pipeline.size();
    std::vector<std::unique_ptr<tv::Process>> procs(n);
    std::vector<bool> started(n, false);
    int prevRead = -1;
    for (size_t i = 0; i < n; ++i) {
        int fds[2] = {-1, -1};
        if (i + 1 < n && ::pipe2(fds, O_CLOEXEC) != 0) {
            std::fprintf(stderr, "batch: %s, line %d: cannot create a pipe: %s\n", file.c_str(),
                         number, std::strerror(errno));
            if (prevRead >= 0)
                ::close(prevRead);
            return 127;
        }
        tv::ProcessOptions options;
        options.niceness = 0;             // the caller chose our priority
        options.newProcessGroup = false;  // ending our group ends the programs
        options.stdinPath = i == 0 ? OwnInput() : FdPath(prevRead);
        if (i + 1 < n)
            options.stdoutPath = FdPath(fds[1]);
        procs[i] = std::make_unique<tv::Process>();
        std::string error;
        started[i] = procs[i]->Start(pipeline[i], options, &error);
        if (!started[i])
            std::fprintf(stderr, "batch: %s, line %d: %s\n", file.c_str(), number, error.c_str());
        if (prevRead >= 0)
            ::close(prevRead);
        if (i + 1 < n)
            ::close(fds[1]);
        prevRead = fds[0];
    }
    int status = 0;
    bool failedToStart = false;
    for (size_t i = 0; i < n; ++i) {
        if (!started[i]) {
            failedToStart = true;
            continue;
        }
        procs[i]->Wait();
        status = procs[i]->ExitCode();
    }
    return failedToStart ? 127 : status;
}

}  // namespace

int main(int argc, char** argv) {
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
