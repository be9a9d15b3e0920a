/*
 * Names and removes a job's scratch files. DelTemp always clears the frame cache. It then clears
 * the fixed work files and any half-written temporaries in the work folder, unless the debug rule
 * keeps them and writes the log instead. RemoveListedTemporaries cleans up after a dead job from
 * the own-files list. RemoveTemporariesOf finds one file's hidden temporaries by scanning its
 * folder. Every removal ignores failure, so a file that is already gone does no harm.
 */
#include "job/WorkFiles.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "job/Commands.h"
#include "job/Sequencer.h"
#include "platform/AtomicFile.h"

namespace fs = std::filesystem;

namespace tv {

void RemoveFileQuietly(const std::string& path) {
    // An empty path is skipped rather than passed to unlink. The result of unlink, errors
    // included, is ignored.
    if (!path.empty())
        ::unlink(path.c_str());
}

std::string OwnFilesList(const std::string& workFolder) {
    return (fs::path(workFolder) / "own-files").string();
}

void RemoveListedTemporaries(const std::string& workFolder) {
    const std::string list = OwnFilesList(workFolder);
    {
        std::ifstream in(list);
        for (std::string path; std::getline(in, path);) {
            // Lines that are empty, relative or not named like an atomic temporary are skipped.
            // For each kept path, the temporaries left while writing it are removed as well.
            if (path.empty() || path[0] != '/' ||
                !IsAtomicTempName(fs::path(path).filename().string()))
                continue;
            RemoveFileQuietly(path);
            RemoveTemporariesOf(path);
        }
    }
    // The reading stream is closed when its block ends, before the list itself is unlinked. A
    // missing list reads as empty.
    RemoveFileQuietly(list);
}

namespace {

// Files in dir whose names start with prefix.
std::vector<std::string> FilesStartingWith(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> found;
    std::error_code ec;
    // Errors end the scan quietly. An unreadable folder yields nothing, a failure partway keeps
    // what was found so far, and an empty dir means the current folder.
    for (fs::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0)
            found.push_back(it->path().string());
    }
    return found;
}

}  // namespace

void RemoveTemporariesOf(const std::string& file) {
    if (file.empty())
        return;
    const fs::path p(file);
    // Temporaries are hidden, so only dot-names in the file's own folder are tested against its
    // file name.
    for (const auto& f : FilesStartingWith(p.parent_path().string(), "."))
        if (IsAtomicTempNameOf(fs::path(f).filename().string(), p.filename().string()))
            RemoveFileQuietly(f);
}

std::string FrameCacheWorkFile(const ToolPaths& paths) {
    return paths.statsFile + ".frames";
}

std::vector<std::string> DelTempFiles(const ToolPaths& paths) {
    const std::string& w = paths.workDir;
    // workDir is joined without a separator, so these names assume it ends with one.
    return {paths.audioStream,      paths.script,         paths.audioBatch,
            w + "stats.log",        w + "stats.log.temp", w + "DebugInfo.log",
            w + "stats.log.mbtree", w + "video.264",      w + "Vid.avs"};
}

std::vector<std::string> LeftoverWorkFiles(const ToolPaths& paths) {
    std::vector<std::string> found;
    const std::string mbtree = paths.workDir + "stats.log.mbtree.temp";
    std::error_code ec;
    // The unfinished statistics file is listed only if it exists at the time of the call. A
    // failing exists check counts as absent.
    if (fs::exists(mbtree, ec))
        found.push_back(mbtree);
    for (const auto& f : FilesStartingWith(paths.workDir, "."))
        if (IsAtomicTempName(fs::path(f).filename().string()))
            found.push_back(f);
    return found;
}

bool DelTempKeepsWorkFiles(bool debugMode, const WorkModes& wm) {
    return debugMode && SelectMode(wm) == 0;
}

void DelTemp(const ToolPaths& paths, bool debugMode, const WorkModes& wm,
             std::vector<std::string>& debugLog) {
    // The frame cache and its half-written temporaries go first and in every case, before the
    // debug branch can return.
    RemoveFileQuietly(FrameCacheWorkFile(paths));
    RemoveTemporariesOf(FrameCacheWorkFile(paths));
    if (DelTempKeepsWorkFiles(debugMode, wm)) {
        try {
            WriteLinesCrLf(paths.debugLog, debugLog);
        } catch (const JobError&) {
            // The log is a help for debugging; a job is not failed for it.
        }
        // The log is cleared whether or not writing it succeeded.
        debugLog.clear();
        return;
    }
    for (const auto& f : DelTempFiles(paths))
        RemoveFileQuietly(f);
    for (const auto& f : LeftoverWorkFiles(paths))
        RemoveFileQuietly(f);
}

void WriteLinesCrLf(const std::string& path, const std::vector<std::string>& lines) {
    std::string text;
    // Lines are joined in memory and written in binary mode so the CR LF endings are not
    // translated. An empty list truncates the file to zero bytes.
    for (const auto& l : lines)
        text += l + "\r\n";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw JobError("Cannot create file \"" + path + "\". " + std::strerror(errno));
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    // The stream is checked again after close because buffered data is flushed there, and a write
    // or flush failure sets the stream's failbit.
    if (!out)
        throw JobError("Cannot create file \"" + path + "\". " + std::strerror(errno));
}

}  // namespace tv
