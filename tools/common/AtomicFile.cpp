/*
 * Writes an output under a hidden temporary name in the folder of its final name and moves it into
 * place with one rename. Create makes the file with mkstemp and copies its path into a
 * process-wide buffer that a signal handler unlinks. The caller writes through TempPath, then
 * Commit renames the file, while Discard or the destructor of an uncommitted object removes it.
 * The buffer holds one path, so a later Create replaces the earlier entry.
 */
#include "tools/common/AtomicFile.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tv {

namespace {

// The temporary file that a signal handler removes; one per process is enough for our tools.
char g_tempForSignal[4096];

void RemoveTempAndExit(int sig) {
    if (g_tempForSignal[0] != '\0') {
        unlink(g_tempForSignal);
    }
    // Restoring the default action and raising the signal again ends the process with that
    // signal's own status; the raised signal stays blocked until this handler returns.
    signal(sig, SIG_DFL);
    raise(sig);
}

void InstallSignalCleanup(const std::string& temp) {
    // A path that does not fit the buffer with its terminator gets no handler, so a signal then
    // leaves the file behind.
    if (temp.size() >= sizeof g_tempForSignal) {
        return;
    }
    std::memcpy(g_tempForSignal, temp.c_str(), temp.size() + 1);
    struct sigaction sa {};
    sa.sa_handler = RemoveTempAndExit;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        sigaction(sig, &sa, nullptr);
    }
}

void ClearSignalCleanup() {
    g_tempForSignal[0] = '\0';
}

}  // namespace

AtomicFile::~AtomicFile() {
    if (!committed_) {
        Discard();
    }
}

bool AtomicFile::Create(const std::string& finalPath, std::string* error) {
    final_ = finalPath;
    if (finalPath.empty()) {
        *error = "no output file name given";
        return false;
    }
    struct stat st {};
    // A final name that does not exist yet passes; an existing folder, device or pipe is refused.
    if (stat(finalPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *error = "cannot write " + finalPath + ": it exists and is not a regular file";
        return false;
    }
    std::string dir, base;
    size_t slash = finalPath.rfind('/');
    if (slash == std::string::npos) {
        dir = ".";
        base = finalPath;
    } else {
        dir = slash == 0 ? "/" : finalPath.substr(0, slash);
        base = finalPath.substr(slash + 1);
    }
    if (base.empty()) {
        *error = "cannot write " + finalPath + ": the name is a folder";
        return false;
    }
    // Example: "out/a.m4a" gives "out/.a.m4a.part-XXXXXX", and "/a.m4a" gives
    // "/.a.m4a.part-XXXXXX" without a doubled slash.
    std::string pattern = (dir == "/" ? "" : dir) + "/." + base + ".part-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        *error = "cannot create a file in " + dir + ": " + std::strerror(errno);
        return false;
    }
    // mkstemp makes the file private; give it the mode a newly created file would have.
    mode_t mask = umask(0);
    // umask can only be read by setting it, so the mask is put back at once; with 022 the file
    // gets 0644.
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    temp_ = name.data();
    InstallSignalCleanup(temp_);
    return true;
}

bool AtomicFile::Commit(std::string* error) {
    if (temp_.empty()) {
        *error = "internal error: no temporary file";
        return false;
    }
    // rename replaces an existing final file in one step, so a reader sees either the old file or
    // the complete new one; the shared folder keeps both names on one file system.
    if (std::rename(temp_.c_str(), final_.c_str()) != 0) {
        *error = "cannot rename " + temp_ + " to " + final_ + ": " + std::strerror(errno);
        Discard();
        return false;
    }
    committed_ = true;
    ClearSignalCleanup();
    return true;
}

void AtomicFile::Discard() {
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        temp_.clear();
        ClearSignalCleanup();
    }
}

}  // namespace tv
