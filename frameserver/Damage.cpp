/*
 * Keeps one process-wide list of (key, line) damage notes behind one mutex. Both are
 * function-local statics, so they exist before the first note arrives from any thread.
 */
#include "frameserver/Damage.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace tv::fs {

namespace {

std::mutex& Lock() {
    static std::mutex m;
    return m;
}

std::vector<std::pair<std::string, std::string>>& Lines() {
    static std::vector<std::pair<std::string, std::string>> lines;
    return lines;
}

}  // namespace

// A repeated key replaces its line in place and keeps the position where it was first noted. The
// search is linear.
void NoteConcealedDamage(const std::string& key, const std::string& line) {
    std::lock_guard<std::mutex> hold(Lock());
    for (auto& entry : Lines()) {
        if (entry.first == key) {
            entry.second = line;
            return;
        }
    }
    Lines().emplace_back(key, line);
}

std::vector<std::string> ConcealedDamage() {
    std::lock_guard<std::mutex> hold(Lock());
    std::vector<std::string> out;
    for (const auto& entry : Lines())
        out.push_back(entry.second);
    return out;
}

std::vector<std::pair<std::string, std::string>> ConcealedDamageEntries() {
    std::lock_guard<std::mutex> hold(Lock());
    return Lines();
}

// Prints from a copy, so the lock is not held during output.
void PrintConcealedDamage() {
    for (const std::string& line : ConcealedDamage())
        std::fprintf(stderr, "%s%s\n", kDamageWarningPrefix, line.c_str());
}

}  // namespace tv::fs
