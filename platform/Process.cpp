#include "platform/Process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace tv {

namespace {

void WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        size -= static_cast<size_t>(n);
    }
}

int DecodeStatus(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Process::~Process() {
    if (Started() && !reaped_)
        Terminate();
    CloseOutput();
}

void Process::CloseOutput() {
    if (outFd_ >= 0)
        ::close(outFd_);
    outFd_ = -1;
}

bool Process::Start(const std::vector<std::string>& argv, const ProcessOptions& options,
                    std::string* error) {
    if (argv.empty()) {
        if (error)
            *error = "empty command";
        return false;
    }
    // Everything the child needs is prepared before fork: after it only async-signal-safe
    // calls are allowed.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const std::string inPath = options.stdinPath.empty() ? "/dev/null" : options.stdinPath;
    int inFd = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (inFd < 0) {
        if (error)
            *error = "cannot open " + inPath + ": " + std::strerror(errno);
        return false;
    }
    int outFd = -1;
    if (!options.captureOutput && !options.stdoutPath.empty()) {
        outFd = ::open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (outFd < 0) {
            if (error)
                *error = "cannot open " + options.stdoutPath + ": " + std::strerror(errno);
            ::close(inFd);
            return false;
        }
    }
    int outPipe[2] = {-1, -1};
    if (options.captureOutput && ::pipe2(outPipe, O_CLOEXEC) != 0) {
        if (error)
            *error = std::string("cannot create a pipe: ") + std::strerror(errno);
        ::close(inFd);
        return false;
    }
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        if (error)
            *error = std::string("cannot create a pipe: ") + std::strerror(errno);
        ::close(inFd);
        if (outFd >= 0)
            ::close(outFd);
        if (outPipe[0] >= 0)
            ::close(outPipe[0]), ::close(outPipe[1]);
        return false;
    }
    const pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid == 0) {
        if (options.newProcessGroup)
            ::setpgid(0, 0);
        if (options.dieWithParent) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
        }
        if (options.niceness > 0)
            ::setpriority(PRIO_PROCESS, 0, options.niceness);
        // Default signal handling for the child, whatever the parent installed.
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(inFd, 0);
        if (options.captureOutput) {
            ::dup2(outPipe[1], 1);
            ::dup2(outPipe[1], 2);
        } else if (outFd >= 0) {
            ::dup2(outFd, 1);
        }
        ::execvp(args[0], args.data());
        int e = errno;
        WriteAll(errPipe[1], &e, sizeof e);
        ::_exit(127);
    }

    ::close(inFd);
    if (outFd >= 0)
        ::close(outFd);
    ::close(errPipe[1]);
    if (options.captureOutput)
        ::close(outPipe[1]);
    if (pid < 0) {
        if (error)
            *error = std::string("cannot start a process: ") + std::strerror(errno);
        ::close(errPipe[0]);
        if (options.captureOutput)
            ::close(outPipe[0]);
        return false;
    }
    if (options.newProcessGroup)
        ::setpgid(pid, pid);  // closes the race with the child's own call

    int childErrno = 0;
    ssize_t n;
    do {
        n = ::read(errPipe[0], &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    ::close(errPipe[0]);
    if (n == static_cast<ssize_t>(sizeof childErrno)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (options.captureOutput)
            ::close(outPipe[0]);
        if (error)
            *error = "cannot start " + argv[0] + ": " + std::strerror(childErrno);
        return false;
    }

    pid_ = pid;
    leader_ = options.newProcessGroup;
    reaped_ = false;
    exitCode_ = -1;
    outFd_ = options.captureOutput ? outPipe[0] : -1;
    return true;
}

ssize_t Process::Read(char* buffer, size_t size) {
    if (outFd_ < 0)
        return -1;
    for (;;) {
        ssize_t n = ::read(outFd_, buffer, size);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

bool Process::WaitOutput(int timeoutMs) {
    if (outFd_ < 0)
        return true;
    pollfd p{outFd_, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    return r != 0;
}

bool Process::Wait(int timeoutMs) {
    if (!Started())
        return true;
    if (reaped_)
        return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, timeoutMs < 0 ? 0 : WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            exitCode_ = DecodeStatus(status);
            return true;
        }
        if (r < 0 && errno != EINTR) {
            reaped_ = true;
            return true;
        }
        if (timeoutMs >= 0) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

bool Process::Running() {
    return Started() && !Wait(0);
}

void Process::Terminate() {
    if (!Started() || reaped_)
        return;
    if (leader_)
        ::kill(-pid_, SIGKILL);
    else
        ::kill(pid_, SIGKILL);
    Wait(-1);
}

int RunProcess(const std::vector<std::string>& argv, const ProcessOptions& optionsIn,
               std::string* output, std::string* error) {
    ProcessOptions options = optionsIn;
    options.captureOutput = output != nullptr;
    Process p;
    if (!p.Start(argv, options, error))
        return -1;
    if (output) {
        char buf[4096];
        ssize_t n;
        while ((n = p.Read(buf, sizeof buf)) > 0)
            output->append(buf, static_cast<size_t>(n));
    }
    p.Wait();
    return p.ExitCode();
}

}  // namespace tv
