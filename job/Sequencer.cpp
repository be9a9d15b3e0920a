#include "job/Sequencer.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "job/Commands.h"
#include "platform/AtomicFile.h"

namespace fs = std::filesystem;

namespace tv {

int SelectMode(const WorkModes& wm) {
    for (int m = kPreview; m <= kDeluxe; ++m)
        if (wm[m].Passes > 0)
            return m;
    return 0;
}

AfterVideo NextAfterVideo(const WorkModes& wm, int curMode, const std::string& source,
                          bool videoOk) {
    if (!videoOk)
        return AfterVideo::FailMode;
    if (wm[curMode].Passes > 0)
        return AfterVideo::NextPass;
    if (UsesReadyAac(curMode, wm[curMode], source))
        return AfterVideo::MuxReadyAac;
    return AfterVideo::Audio;
}

AfterAudio NextAfterAudio(bool audioOk, bool noAudioTrack) {
    if (audioOk)
        return AfterAudio::Mux;
    if (noAudioTrack)
        return AfterAudio::MuxVideoOnly;
    return AfterAudio::FailMode;
}

std::string MuxAudioFile(const ToolPaths& paths, const WorkModes& wm, int curMode,
                         const std::string& source) {
    return UsesReadyAac(curMode, wm[curMode], source) ? ReadyAacFile(source) : paths.audioStream;
}

void RemoveFileQuietly(const std::string& path) {
    if (!path.empty())
        ::unlink(path.c_str());
}

namespace {

// Files in dir whose names start with prefix.
std::vector<std::string> FilesStartingWith(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0)
            found.push_back(it->path().string());
    }
    return found;
}

}  // namespace

void RemoveOutput(const std::string& outFile) {
    if (outFile.empty())
        return;
    RemoveFileQuietly(outFile);
    const fs::path p(outFile);
    for (const auto& f : FilesStartingWith(p.parent_path().string(), "."))
        if (IsAtomicTempNameOf(fs::path(f).filename().string(), p.filename().string()))
            RemoveFileQuietly(f);
}

void FailMode(WorkModes& wm, int mode) {
    wm[mode].Passes = 0;
    RemoveOutput(wm[mode].OutFile);
}

int NextPassNumber(const WorkModes& wm, int mode) {
    return IsTwoPass(mode, wm[mode]) ? 3 - wm[mode].Passes : 0;
}

std::string VideoStatusText(const UiTexts& texts, const WorkModes& wm, int mode) {
    std::string s = texts.TxtVideo + wm[mode].ModeName;
    if (IsTwoPass(mode, wm[mode]))
        s += texts.TxtPass + std::to_string(3 - wm[mode].Passes) + texts.TxtOf + "2";
    return s + "...";
}

std::string AudioStatusText(const UiTexts& texts, const WorkModes& wm, int mode) {
    return texts.TxtAudio + wm[mode].ModeName + "...";
}

std::string MuxStatusText(const UiTexts& texts, const WorkModes& wm, int mode) {
    return texts.TxtMuxing + wm[mode].ModeName + "...";
}

int ClampProgress(int value) {
    return value < 0 ? 0 : value > 100 ? 100 : value;
}

int StepProgress(int position) {
    return position + 1 > 100 ? 0 : position + 1;
}

std::string ProgressAppTitle(int position, const std::string& shortVersion) {
    return std::to_string(position) + "% - VOR " + shortVersion;
}

std::string ProgressCaption(int position, const std::string& baseCaption) {
    return std::to_string(position) + "% - " + baseCaption;
}

std::string FinalAppTitle(const std::string& finalStatus, const std::string& shortVersion) {
    return finalStatus + " - VOR " + shortVersion;
}

std::vector<std::string> DelTempFiles(const ToolPaths& paths) {
    const std::string& w = paths.workDir;
    return {paths.audioStream,      paths.script,         paths.audioBatch,
            w + "stats.log",        w + "stats.log.temp", w + "DebugInfo.log",
            w + "stats.log.mbtree", w + "video.264",      w + "Vid.avs"};
}

std::vector<std::string> LeftoverWorkFiles(const ToolPaths& paths) {
    std::vector<std::string> found;
    const std::string mbtree = paths.workDir + "stats.log.mbtree.temp";
    std::error_code ec;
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
    if (DelTempKeepsWorkFiles(debugMode, wm)) {
        try {
            WriteLinesCrLf(paths.debugLog, debugLog);
        } catch (const JobError&) {
            // The log is a help for debugging; a job is not failed for it.
        }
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
    for (const auto& l : lines)
        text += l + "\r\n";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw JobError("Cannot create file \"" + path + "\". " + std::strerror(errno));
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out)
        throw JobError("Cannot create file \"" + path + "\". " + std::strerror(errno));
}

}  // namespace tv
