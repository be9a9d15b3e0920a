#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tv {

struct ProcessOptions {
    // Standard output and standard error of the child go to one pipe that Read() drains.
    // Otherwise they are inherited from this process.
    bool captureOutput = false;
    // Child's standard input; empty means /dev/null.
    std::string stdinPath;
    // Child's standard output when not captured; empty means inherited.
    std::string stdoutPath;
    // Scheduling niceness for the child (19 is the lowest priority, 0 leaves it as it is).
    int niceness = 19;
    // Start the child as the leader of a new process group, so that Terminate() ends it and
    // everything it starts. A child that stays in our group is ended alone.
    bool newProcessGroup = true;
    // Kill the child when this process dies.
    bool dieWithParent = true;
};

// A child process started from an argument list: no shell ever parses the command.
// The destructor ends a child that still runs (and its group) and reaps it.
class Process {
  public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts argv[0] (an absolute path, or a name searched in PATH) with argv.
    // Returns false with *error set when the program cannot be started.
    bool Start(const std::vector<std::string>& argv, const ProcessOptions& options,
               std::string* error = nullptr);

    // Reads captured output: bytes read, 0 at the end of the output, -1 on error.
    // Blocks until output is there or the pipe is closed.
    ssize_t Read(char* buffer, size_t size);

    // Waits at most timeoutMs for captured output (or its end) to be ready for Read().
    bool WaitOutput(int timeoutMs);

    // Waits at most timeoutMs (negative: without limit) for the child to end.
    // True when it has ended; its status is then in ExitCode().
    bool Wait(int timeoutMs = -1);

    // True while the child runs.
    bool Running();

    // Ends the child at once (SIGKILL), with its whole group when it leads one, and reaps it.
    void Terminate();

    // Exit code once ended: the program's status, or 128 + signal number.
    int ExitCode() const { return exitCode_; }
    pid_t Pid() const { return pid_; }
    bool Started() const { return pid_ > 0; }

  private:
    void CloseOutput();

    pid_t pid_ = -1;
    bool leader_ = false;
    bool reaped_ = false;
    int exitCode_ = -1;
    int outFd_ = -1;
};

// Runs argv to its end and returns its exit code (-1 when it cannot start); captured output,
// when output is not null, is stored there.
int RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options,
               std::string* output = nullptr, std::string* error = nullptr);

}  // namespace tv
