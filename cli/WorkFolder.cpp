/*
 * Each run makes its own "cli-" folder under the first usable cache parent and holds an exclusive
 * flock on a lock file inside it for as long as the process lives. Before a run makes its folder,
 * it sweeps the parent: a folder whose lock it can take has lost its run and is removed, while
 * locked folders and folders without a lock file stay. KeepWorkFolder removes the lock file, so
 * sweeps leave that folder alone.
 */
#include "cli/WorkFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "job/WorkFiles.h"
#include "platform/AtomicFile.h"

namespace fs = std::filesystem;

namespace tv::cli {

namespace {

constexpr char kLockName[] = ".tessavel-cli.lock";
constexpr char kFolderPrefix[] = "cli-";

// The lock of this process's work folder: held until the process ends.
int g_lockFd = -1;

// Locks the new folder: the lock file is made and locked under another name and then renamed,
// so that a cleaner never finds it unlocked.
bool LockFolder(const std::string& folder, std::string* error) {
    // O_EXCL makes the file new. Before the rename a sweep finds no lock file and skips the
    // folder, and after it the file is already locked.
    const std::string fresh = folder + "/.tessavel-cli.lock-new";
    const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ::rename(fresh.c_str(), (folder + "/" + kLockName).c_str()) != 0) {
        *error = "cannot lock the work folder " + folder + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    // The descriptor is never closed, so the lock lasts until the process exits.
    g_lockFd = fd;
    return true;
}

std::string TryMake(const std::string& parent, std::string* error) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    // Dead folders are swept before this run's own folder exists, so the sweep cannot meet it.
    RemoveDeadWorkFolders(parent);
    std::string tmpl = parent + "/" + kFolderPrefix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        *error = "cannot make a work folder in " + parent + ": " + std::strerror(errno);
        return {};
    }
    if (!LockFolder(buf.data(), error)) {
        RemoveWorkFolder(buf.data());
        return {};
    }
    return buf.data();
}

}  // namespace

int RemoveDeadWorkFolders(const std::string& parent) {
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Symbolic links are skipped here, and O_NOFOLLOW on the lock file keeps a link from being
        // followed there too.
        if (name.rfind(kFolderPrefix, 0) != 0 || !it->is_directory(ec) || it->is_symlink(ec))
            continue;
        const std::string folder = it->path().string();
        const int fd = ::open((folder + "/" + kLockName).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        // No lock file means a kept folder or one whose lock is still being made, so it is left.
        if (fd < 0)
            continue;
        // Locked: its run is alive. The lock is held while the folder goes.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            RemoveListedTemporaries(folder);
            RemoveWorkFolder(folder);
            ++removed;
        }
        ::close(fd);
    }
    return removed;
}

std::string MakeWorkFolder(std::string* error) {
    std::vector<std::string> parents;
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    // Only absolute paths count; XDG_CACHE_HOME wins over HOME, and TMPDIR or /tmp is always tried
    // last. When every parent fails, *error holds the last failure.
    if (cache && *cache == '/')
        parents.push_back(std::string(cache) + "/Tessavel");
    else if (home && *home == '/')
        parents.push_back(std::string(home) + "/.cache/Tessavel");
    const char* tmp = std::getenv("TMPDIR");
    parents.push_back(tmp && *tmp == '/' ? tmp : "/tmp");
    for (const std::string& parent : parents) {
        std::string made = TryMake(parent, error);
        if (!made.empty())
            return made;
    }
    return {};
}

void KeepWorkFolder(const std::string& path) {
    // Without its lock file the folder is skipped by every sweep, so it outlives the run.
    if (!path.empty())
        ::unlink((path + "/" + kLockName).c_str());
}

void RemoveWorkFolder(const std::string& path) {
    if (path.empty())
        return;
    std::error_code ec;
    fs::remove_all(path, ec);
}

}  // namespace tv::cli
