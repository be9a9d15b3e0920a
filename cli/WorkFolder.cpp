#include "cli/WorkFolder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace tv::cli {

namespace {

std::string TryMake(const std::string& parent, std::string* error) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    std::string tmpl = parent + "/cli-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        *error = "cannot make a work folder in " + parent + ": " + std::strerror(errno);
        return {};
    }
    return buf.data();
}

}  // namespace

std::string MakeWorkFolder(std::string* error) {
    std::vector<std::string> parents;
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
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

void RemoveWorkFolder(const std::string& path) {
    if (path.empty())
        return;
    std::error_code ec;
    fs::remove_all(path, ec);
}

}  // namespace tv::cli
