#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tv {

namespace {

constexpr char kPartMark[] = ".part-";
constexpr size_t kPartMarkSize = sizeof kPartMark - 1;
constexpr size_t kUniqueChars = 6;  // the XXXXXX of mkstemps

// The temporary file that a signal handler removes; one per process is enough for our tools.
char g_tempForSignal[4096];

void RemoveTempAndExit(int sig) {
    if (g_tempForSignal[0] != '\0')
        unlink(g_tempForSignal);
    signal(sig, SIG_DFL);
    raise(sig);
}

bool InstallSignalCleanup(const std::string& temp) {
    if (temp.size() >= sizeof g_tempForSignal)
        return false;
    std::memcpy(g_tempForSignal, temp.c_str(), temp.size() + 1);
    struct sigaction sa {};
    sa.sa_handler = RemoveTempAndExit;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    // A program that ignores SIGPIPE sees a closed pipe as a write error and cleans up itself.
    struct sigaction pipe {};
    if (sigaction(SIGPIPE, nullptr, &pipe) == 0 && pipe.sa_handler != SIG_IGN)
        sigaction(SIGPIPE, &sa, nullptr);
    return true;
}

void ClearSignalCleanup() {
    g_tempForSignal[0] = '\0';
}

// The final name split into stem and extension; a leading dot starts no extension and a
// trailing dot ends none.
void SplitName(const std::string& name, std::string* stem, std::string* ext) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
        *stem = name;
        ext->clear();
    } else {
        *stem = name.substr(0, dot);
        *ext = name.substr(dot + 1);
    }
}

bool IsUniqueChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True when name[at, at + 6) are the unique characters mkstemps puts in.
bool HasUniqueCharsAt(const std::string& name, size_t at) {
    if (at + kUniqueChars > name.size())
        return false;
    for (size_t i = at; i < at + kUniqueChars; ++i)
        if (!IsUniqueChar(name[i]))
            return false;
    return true;
}

// The process's file mode creation mask. The kernel states it in /proc/self/status; asking
// umask() for it means setting it for a moment, which races with files other threads create.
mode_t CurrentUmask() {
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status))
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        if (found)
            return static_cast<mode_t>(mask & 0777);
    }
    const mode_t mask = umask(0);  // kernels before 4.7 do not state it
    umask(mask);
    return mask;
}

}  // namespace

AtomicFile::~AtomicFile() {
    if (!committed_)
        Discard();
}

bool AtomicFile::Create(const std::string& finalPath, std::string* error,
                        const AtomicFileOptions& options) {
    final_ = finalPath;
    noReplace_ = options.noReplace;
    if (finalPath.empty()) {
        *error = "no output file name given";
        return false;
    }
    struct stat st {};
    // A file that is never replaced needs no look: a taken name is settled at Commit().
    const bool replaces = !noReplace_ && stat(finalPath.c_str(), &st) == 0;
    if (replaces && !S_ISREG(st.st_mode)) {
        *error = "cannot write " + finalPath + ": it exists and is not a regular file";
        return false;
    }
    std::string dir, base;
    const size_t slash = finalPath.rfind('/');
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
    std::string stem, ext;
    SplitName(base, &stem, &ext);
    const std::string suffix = ext.empty() ? std::string() : "." + ext;
    std::string name =
        (dir == "/" ? "" : dir) + "/." + stem + kPartMark + std::string(kUniqueChars, 'X') + suffix;
    const int fd = mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd < 0) {
        *error = "cannot create a file in " + dir + ": " + std::strerror(errno);
        return false;
    }
    temp_ = name;
    fd_ = fd;
    // mkstemps makes the file private; give it the mode the final file is to have.
    if (options.keepReplacedMode) {
        const mode_t mode = replaces ? (st.st_mode & 07777) : (0666 & ~CurrentUmask());
        if (fchmod(fd, mode) != 0) {
            *error = "cannot set the mode of " + temp_ + ": " + std::strerror(errno);
            Discard();
            return false;
        }
    } else {
        fchmod(fd, options.newMode & ~CurrentUmask());
    }
    if (options.removeOnSignal)
        signalCleanup_ = InstallSignalCleanup(temp_);
    return true;
}

bool AtomicFile::Close() {
    if (fd_ < 0)
        return true;
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
}

bool AtomicFile::Commit() {
    if (temp_.empty()) {
        errno = EINVAL;
        return false;
    }
    if (!Close()) {
        const int e = errno;
        Discard();
        errno = e;
        return false;
    }
    const bool renamed = noReplace_ ? RenameNoReplace(temp_, final_)
                                    : std::rename(temp_.c_str(), final_.c_str()) == 0;
    if (!renamed) {
        const int e = errno;
        if (!(noReplace_ && e == EEXIST))
            Discard();
        errno = e;
        return false;
    }
    committed_ = true;
    temp_.clear();
    if (signalCleanup_)
        ClearSignalCleanup();
    signalCleanup_ = false;
    return true;
}

bool AtomicFile::Commit(std::string* error) {
    if (temp_.empty()) {
        *error = "internal error: no temporary file";
        return false;
    }
    const std::string temp = temp_;
    if (!Commit()) {
        *error = "cannot rename " + temp + " to " + final_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void AtomicFile::Discard() {
    Close();
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        temp_.clear();
    }
    if (signalCleanup_)
        ClearSignalCleanup();
    signalCleanup_ = false;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return false;
    // link never replaces either; the temporary name goes once the file has its own.
    if (link(from.c_str(), to.c_str()) != 0)
        return false;
    unlink(from.c_str());
    return true;
}

size_t AtomicTempNameLength(const std::string& finalName, int depth) {
    std::string name = finalName;
    for (int i = 0; i < depth; ++i) {
        std::string stem, ext;
        SplitName(name, &stem, &ext);
        name = "." + stem + kPartMark + std::string(kUniqueChars, 'X') +
               (ext.empty() ? std::string() : "." + ext);
    }
    return name.size();
}

bool IsAtomicTempName(const std::string& fileName) {
    if (fileName.size() < 2 || fileName[0] != '.')
        return false;
    for (size_t mark = fileName.find(kPartMark, 2); mark != std::string::npos;
         mark = fileName.find(kPartMark, mark + 1)) {
        const size_t unique = mark + kPartMarkSize;
        if (!HasUniqueCharsAt(fileName, unique))
            continue;
        const size_t after = unique + kUniqueChars;
        if (after == fileName.size())
            return true;
        // ".EXT": one extension, without further dots.
        if (fileName[after] == '.' && after + 1 < fileName.size() &&
            fileName.find('.', after + 1) == std::string::npos)
            return true;
    }
    return false;
}

bool IsAtomicTempNameOf(const std::string& fileName, const std::string& finalName) {
    std::string stem, ext;
    SplitName(finalName, &stem, &ext);
    const std::string head = "." + stem + kPartMark;
    const std::string tail = ext.empty() ? std::string() : "." + ext;
    return fileName.size() == head.size() + kUniqueChars + tail.size() &&
           fileName.compare(0, head.size(), head) == 0 && HasUniqueCharsAt(fileName, head.size()) &&
           fileName.compare(head.size() + kUniqueChars, tail.size(), tail) == 0;
}

}  // namespace tv
