/*
 * Collects a tool's console output while its process runs and turns a failed run into a message.
 * Supervise polls the process, drains its pipe in short slices into an OutputTail, calls tick once
 * per interval and terminates the process on abort. Append keeps a bounded tail and picks damage
 * warnings out of whole lines as they arrive. LastLine, LastLineStartingWith and Warnings read
 * that tail afterwards, and ToolFailure and FullDiskMessage build the failure text.
 */
#include "workers/StageRun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace tv {

namespace {
// The cap on a line being collected for warnings, and the length the tail is cut back to.
constexpr size_t kTailKeep = 4096;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
}  // namespace

void OutputTail::Append(const char* data, size_t size) {
    const std::string prefix = kDamageWarningPrefix;
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (c != '\n' && c != '\r') {
            // Bytes past 4096 in one line are dropped, so a warning keeps at most its first 4096
            // bytes.
            if (line_.size() < kTailKeep)
                line_ += c;
            continue;
        }
        // "\r\n" ends a line twice; the empty line between them never matches. Text after the last
        // line end waits in line_ for the next Append.
        if (line_.compare(0, prefix.size(), prefix) == 0) {
            std::string text = line_.substr(prefix.size());
            if (std::find(warnings_.begin(), warnings_.end(), text) == warnings_.end())
                warnings_.push_back(std::move(text));
        }
        line_.clear();
    }
    // The tail is cut only after it passes 8192 bytes, and then back to its last 4096. For
    // example, 8000 + 500 = 8500 bytes keeps the last 4096.
    tail_.append(data, size);
    if (tail_.size() > 2 * kTailKeep)
        tail_.erase(0, tail_.size() - kTailKeep);
}

std::string OutputTail::LastLine() const {
    size_t end = tail_.size();
    while (end > 0) {
        // Spaces, tabs and line ends at the end are skipped, so a line of only blanks is passed
        // over and the search goes on before it.
        while (end > 0 && IsBlank(tail_[end - 1]))
            --end;
        if (end == 0)
            break;
        size_t begin = tail_.find_last_of("\r\n", end - 1);
        begin = begin == std::string::npos ? 0 : begin + 1;
        std::string line = tail_.substr(begin, end - begin);
        size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos)
            return line.substr(first);
        end = begin;
    }
    return {};
}

std::string OutputTail::LastLineStartingWith(const std::string& prefix) const {
    size_t end = tail_.size();
    while (end > 0) {
        size_t begin = tail_.find_last_of("\r\n", end - 1);
        begin = begin == std::string::npos ? 0 : begin + 1;
        // Lines are not trimmed on the left, so the prefix must stand at the very start of the
        // line.
        if (tail_.compare(begin, prefix.size(), prefix) == 0) {
            std::string line = tail_.substr(begin, end - begin);
            while (!line.empty() && IsBlank(line.back()))
                line.pop_back();
            return line;
        }
        // This steps over the line end before this line; once the line at index 0 has been
        // checked, the loop ends.
        end = begin == 0 ? 0 : begin - 1;
    }
    return {};
}

bool FileHasData(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool Supervise(Process& process, int tickMs, const std::function<void()>& tick,
               const std::atomic<bool>& abort, OutputTail& tail) {
    using Clock = std::chrono::steady_clock;
    constexpr int kSliceMs = 20;
    char buffer[4096];
    bool outputEnded = false;
    // Waits at most timeoutMs and reads once. After a read of 0 or an error the pipe counts as
    // closed, and later calls only sleep, which keeps the loop's pace.
    auto drain = [&](int timeoutMs) {
        if (outputEnded) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
            return;
        }
        if (!process.WaitOutput(timeoutMs))
            return;
        ssize_t n = process.Read(buffer, sizeof buffer);
        if (n > 0)
            tail.Append(buffer, static_cast<size_t>(n));
        else
            outputEnded = true;
    };
    for (;;) {
        // The end of the process is checked before the abort, so a process that has already ended
        // returns true even when abort is set.
        if (process.Wait(0)) {
            // What the tool wrote just before it ended; bounded, as a child left behind in its
            // group could hold the pipe open.
            for (int i = 0; i < 64 && !outputEnded && process.WaitOutput(0); ++i)
                drain(0);
            return true;
        }
        if (abort.load()) {
            process.Terminate();
            return false;
        }
        tick();
        const auto until = Clock::now() + std::chrono::milliseconds(tickMs);
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0)
                break;
            // Slices of at most 20 ms let an abort or the end of the process be seen within about
            // 20 ms, not after a whole tickMs.
            drain(static_cast<int>(std::min<long long>(left, kSliceMs)));
            if (abort.load() || !process.Running())
                break;
        }
    }
}

std::string FullDiskMessage(const std::string& file) {
    const size_t slash = file.rfind('/');
    // "/out/a.mp4" gives "/out/"; a bare file name gives "./".
    const std::string dir = slash == std::string::npos ? "./" : file.substr(0, slash + 1);
    // Asks the file system itself for room: a tool may have failed on a large write while a
    // little space is left, which statvfs would not tell from a folder that is merely tight.
    std::string probe = dir + ".room-XXXXXX";
    // A mkstemp that fails with ENOSPC or EDQUOT also counts as a full folder.
    const int fd = ::mkstemp(probe.data());
    int e = fd < 0 ? errno : 0;
    if (fd >= 0) {
        ::unlink(probe.c_str());
        constexpr off_t kRoom = 1 << 20;
        e = ::posix_fallocate(fd, 0, kRoom);
        ::close(fd);
    }
    // posix_fallocate returns its error instead of setting errno. Any other error gives an empty
    // result.
    if (e != ENOSPC && e != EDQUOT)
        return {};
    return "No space left on device: " + dir + " is full";
}

std::string ToolFailure(const std::string& tool, int exitCode, const OutputTail& tail) {
    // The exit code is used only when the output holds no line that isn't blank.
    std::string line = tail.LastLine();
    if (!line.empty())
        return line;
    return tool + " ended with exit code " + std::to_string(exitCode);
}

}  // namespace tv
