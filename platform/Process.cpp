#include "platform/Process.h"

#include "platform/FileIo.h"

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

namespace {

// The descriptors a child is started with, opened before fork. Each end is closed when the
// object goes away; the parent keeps only what it takes out of it.
struct ChildIo {
    UniqueFd in;        // becomes standard input
    UniqueFd out;       // becomes standard output when not captured
    UniqueFd capture;   // the parent's end of the captured output
    UniqueFd captureW;  // becomes standard output and error when captured
    UniqueFd execErr;   // the parent's end of the exec report
    UniqueFd execErrW;  // carries errno when exec fails; closed by a successful exec

    bool Open(const ProcessOptions& options, std::string* error) {
        const std::string inPath = options.stdinPath.empty() ? "/dev/null" : options.stdinPath;
        in.Reset(::open(inPath.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in) {
            *error = "cannot open " + inPath + ": " + std::strerror(errno);
            return false;
        }
        if (!options.captureOutput && !options.stdoutPath.empty()) {
            out.Reset(
                ::open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            if (!out) {
                *error = "cannot open " + options.stdoutPath + ": " + std::strerror(errno);
                return false;
            }
        }
        if (options.captureOutput && !Pipe(&capture, &captureW, error))
            return false;
        return Pipe(&execErr, &execErrW, error);
    }

  private:
    static bool Pipe(UniqueFd* readEnd, UniqueFd* writeEnd, std::string* error) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            *error = std::string("cannot create a pipe: ") + std::strerror(errno);
            return false;
        }
        readEnd->Reset(fds[0]);
        writeEnd->Reset(fds[1]);
        return true;
    }
};

// The child's side of fork: only async-signal-safe calls from here to exec.
[[noreturn]] void RunChild(char* const* args, const ProcessOptions& options, const ChildIo& io,
                           pid_t parent) {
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
    ::dup2(io.in.Get(), 0);
    if (options.captureOutput) {
        ::dup2(io.captureW.Get(), 1);
        ::dup2(io.captureW.Get(), 2);
    } else if (io.out) {
        ::dup2(io.out.Get(), 1);
    }
    ::execvp(args[0], args);
    const int e = errno;
    WriteAll(io.execErrW.Get(), &e, sizeof e);
    ::_exit(127);
}

}  // namespace

bool Process::Start(const std::vector<std::string>& argv, const ProcessOptions& options,
                    std::string* error) {
    std::string message;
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
    ChildIo io;
    if (!io.Open(options, &message)) {
        if (error)
            *error = message;
        return false;
    }
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid == 0)
        RunChild(args.data(), options, io, parent);

    // The child's ends belong to the child now.
    io.in.Reset();
    io.out.Reset();
    io.execErrW.Reset();
    io.captureW.Reset();
    if (pid < 0) {
        if (error)
            *error = std::string("cannot start a process: ") + std::strerror(errno);
        return false;
    }
    if (options.newProcessGroup)
        ::setpgid(pid, pid);  // closes the race with the child's own call

    // exec closes the report pipe on success; on failure the child sends its errno.
    int childErrno = 0;
    const ssize_t n = ReadFull(io.execErr.Get(), &childErrno, sizeof childErrno);
    io.execErr.Reset();
    if (n == static_cast<ssize_t>(sizeof childErrno)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (error)
            *error = "cannot start " + argv[0] + ": " + std::strerror(childErrno);
        return false;
    }

    pid_ = pid;
    leader_ = options.newProcessGroup;
    reaped_ = false;
    exitCode_ = -1;
    outFd_ = options.captureOutput ? io.capture.Release() : -1;
    return true;
}

ssize_t Process::Read(char* buffer, size_t size) {
    if (outFd_ < 0)
        return -1;
    return ReadSome(outFd_, buffer, size);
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
