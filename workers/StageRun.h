#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace tv {

// Keeps the end of a tool's console output. LastLine() is its last non-empty line, where
// lines end at "\n" or "\r" (progress lines are rewritten with "\r").
class OutputTail {
  public:
    void Append(const char* data, size_t size);
    std::string LastLine() const;
    // The last line that starts with prefix; empty when there is none.
    std::string LastLineStartingWith(const std::string& prefix) const;
    // The frame server's warnings about damage it concealed in the source: every whole line
    // that starts with kDamageWarningPrefix, each once, without the prefix, in order.
    const std::vector<std::string>& Warnings() const { return warnings_; }

  private:
    std::string tail_;
    std::string line_;  // the line being received, for the warnings
    std::vector<std::string> warnings_;
};

// How tools/x264 and tools/wavi start the line of a damage they concealed.
inline constexpr const char* kDamageWarningPrefix = "avs [warning]: ";

// True when path is a regular file holding at least one byte.
bool FileHasData(const std::string& path);

// Follows a started process to its end: drains its captured output into tail, calls tick right
// away and then every tickMs while it runs, and ends it with its whole process group as soon
// as abort is set. Returns false when it was ended for an abort.
bool Supervise(Process& process, int tickMs, const std::function<void()>& tick,
               const std::atomic<bool>& abort, OutputTail& tail);

// When the folder of file has no room left for this user (1 MiB cannot be set aside there, or
// no file can be made for lack of space), "No space left on device: FOLDER is full", else
// empty. A tool that fails for a full disk
// often says nothing of it (x264 stops with its last progress line).
std::string FullDiskMessage(const std::string& file);

// The failure text of a tool run: its last message line, or what is known without one.
std::string ToolFailure(const std::string& tool, int exitCode, const OutputTail& tail);

}  // namespace tv
