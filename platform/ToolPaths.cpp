/*
 * Works out where the program's tools, documents, work files and settings file live. LayoutFor
 * chooses between two layouts: a portable one with tools/ beside the executable, or an installed
 * one under PREFIX/libexec/tessavel/tools, where PREFIX is two levels above the executable's
 * folder. WithWorkDir builds every path from that layout and a work folder, and For chooses the
 * work folder. Folders are kept ending in '/', which each concatenation relies on. XDG variables
 * choose the cache and config folders, with defaults under HOME.
 */
#include "platform/ToolPaths.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace tv {

namespace {

std::string WithSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir;
}

std::string XdgDir(const char* var, const char* fallbackUnderHome) {
    const char* v = std::getenv(var);
    // Only an absolute value counts. Otherwise the folder falls under HOME, or under /tmp when
    // HOME is unset or empty: with XDG_CONFIG_HOME unset and HOME=/home/u, the result is
    // "/home/u/.config/".
    if (v && *v == '/')
        return WithSlash(v);
    const char* home = std::getenv("HOME");
    return WithSlash(std::string(home && *home ? home : "/tmp") + "/" + fallbackUnderHome);
}

std::string RunningExePath() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    // Empty when the link cannot be read; ExeDir then gives "/" and ExeName gives "".
    return ec ? std::string() : p.string();
}

bool IsDir(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The settings file of an executable in exeDir whose layout is given.
std::string SettingsFileFor(const std::string& exeDir, bool installed, const std::string& exeName) {
    // A portable copy keeps its settings beside the executable when that folder is writable;
    // otherwise they go under the config folder in Tessavel/.
    if (!installed && DirIsWritable(exeDir))
        return exeDir + SettingsFileName(exeName);
    return XdgDir("XDG_CONFIG_HOME", ".config") + "Tessavel/" + SettingsFileName(exeName);
}

}  // namespace

ProgramLayout LayoutFor(const std::string& exeDirIn) {
    const std::string exeDir = WithSlash(exeDirIn);
    ProgramLayout layout;
    layout.toolsDir = exeDir + "tools/";
    layout.docDir = exeDir;
    // A tools/ folder beside the executable means the portable layout.
    if (IsDir(layout.toolsDir))
        return layout;
    // PREFIX/bin/ -> PREFIX/; a relative climb keeps an installed tree movable as a whole.
    const fs::path prefix = fs::path(exeDir).parent_path().parent_path();
    // Example: "/opt/t/bin/" becomes "/opt/t/bin" and then "/opt/t"; the first parent_path only
    // drops the trailing slash.
    const std::string installedTools = WithSlash((prefix / "libexec/tessavel/tools").string());
    // When neither folder exists, the portable layout is returned with installed false.
    if (!IsDir(installedTools))
        return layout;
    layout.installed = true;
    layout.toolsDir = installedTools;
    layout.docDir = WithSlash((prefix / "share/doc/tessavel").string());
    return layout;
}

std::string ExeDir() {
    fs::path p(RunningExePath());
    return WithSlash(p.parent_path().string());
}

std::string ExeName() {
    return fs::path(RunningExePath()).filename().string();
}

std::string SettingsFileName(const std::string& exeName) {
    fs::path name(exeName);
    // For example, "tessavel" gives "tessavel.ini" and "a.bin" gives "a.ini".
    name.replace_extension(".ini");
    return name.string();
}

bool DirIsWritable(const std::string& dir) {
    // Making files in a folder needs search permission (X_OK) as well as write permission.
    return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

ToolPaths ToolPaths::WithWorkDir(const std::string& exeDirIn, const std::string& exeName,
                                 const std::string& workDirIn) {
    ToolPaths t;
    t.exeDir = WithSlash(exeDirIn);
    const ProgramLayout layout = LayoutFor(t.exeDir);
    t.installed = layout.installed;
    t.toolsDir = layout.toolsDir;
    t.helpFile = layout.docDir + "Help.chm";
    t.helpIndex = layout.docDir + "help/index.html";
    t.mediaInfo = t.toolsDir + "MediaInfo";
    t.x264 = t.toolsDir + "x264";
    t.neroAacEnc = t.toolsDir + "neroAacEnc";
    t.mp4Box = t.toolsDir + "MP4Box";
    t.wavi = t.toolsDir + "wavi";
    t.batch = t.toolsDir + "batch";

    t.workDir = WithSlash(workDirIn);
    t.videoStream = t.workDir + "video.264";
    t.probeStream = t.workDir + "raw.264";
    t.audioBatch = t.workDir + "Snd.cmd";
    t.probeBatch = t.workDir + "fps.cmd";
    t.script = t.workDir + "Vid.avs";
    t.probeResult = t.workDir + "fps.txt";
    t.audioStream = t.workDir + "Snd.m4a";
    t.statsFile = t.workDir + "stats.log";
    t.debugLog = t.workDir + "DebugInfo.log";

    t.settingsFile = SettingsFileFor(t.exeDir, t.installed, exeName);
    return t;
}

ToolPaths ToolPaths::For(const std::string& exeDirIn, const std::string& exeName) {
    const std::string dir = WithSlash(exeDirIn);
    const std::string xdgWork = XdgDir("XDG_CACHE_HOME", ".cache") + "Tessavel/temp/";
    // An installed program never writes into the system's folders.
    if (LayoutFor(dir).installed)
        return WithWorkDir(dir, exeName, xdgWork);
    std::string work = dir + "tools/temp/";
    std::error_code ec;
    // Errors are ignored here; the writability test below decides, falling back to the cache
    // folder.
    fs::create_directories(work, ec);
    if (!DirIsWritable(work))
        work = xdgWork;
    return WithWorkDir(dir, exeName, work);
}

ToolPaths ToolPaths::ForRunningExe() {
    fs::path p(RunningExePath());
    return For(p.parent_path().string(), p.filename().string());
}

bool ToolPaths::EnsureWorkDir() const {
    std::error_code ec;
    // An existing folder is no error; the result is whether files can be made there.
    fs::create_directories(workDir, ec);
    return DirIsWritable(workDir);
}

}  // namespace tv
