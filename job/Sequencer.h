#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "job/UiTexts.h"
#include "job/Wmr.h"
#include "platform/ToolPaths.h"

namespace tv {

// AppState: what the Start button means.
enum AppStateValue : uint8_t { kAppFinished = 1, kAppEncoding = 2, kAppIdle = 3 };
// CurStage: the stage whose worker was started last (0 before the job's first worker).
enum StageValue : uint8_t { kStageNone = 0, kStageVideo = 1, kStageAudio = 2, kStageMux = 3 };

// ModeSelector's choice: the first mode with passes left, in the order preview, standard,
// deluxe; 0 when no mode has passes left and the job is finished.
int SelectMode(const WorkModes& wm);

// What follows the end of an x264 run of mode curMode.
enum class AfterVideo {
    NextPass,     // the mode has passes left: ModeSelector starts the next one
    Audio,        // encode the sound
    MuxReadyAac,  // mux with SOURCE.m4a, which replaces the audio stage
    FailMode,     // the run failed: the mode is given up
};
AfterVideo NextAfterVideo(const WorkModes& wm, int curMode, const std::string& source,
                          bool videoOk);

// What follows the end of the audio stage.
enum class AfterAudio {
    Mux,           // mux the video with the audio stream
    MuxVideoOnly,  // the clip has no sound: the MP4 holds the video alone
    FailMode,      // the sound could not be encoded: the mode is given up
};
AfterAudio NextAfterAudio(bool audioOk, bool noAudioTrack);

// The audio file the second MP4Box run adds: SOURCE.m4a when it replaces the audio stage,
// otherwise the audio stream of the work folder.
std::string MuxAudioFile(const ToolPaths& paths, const WorkModes& wm, int curMode,
                         const std::string& source);

// Removes a mode's MP4 and any unfinished temporary file of it (".STEM.part-XXXXXX.mp4" beside
// it).
void RemoveOutput(const std::string& outFile);

// Gives up mode: no passes left, and its half-made MP4 removed.
void FailMode(WorkModes& wm, int mode);

// Status texts of the three stages. VideoStatusText is taken before the launcher lowers Passes:
// "Video preview pass 1 of 2..." for two-pass runs, "Video deluxe..." for single-pass runs.
std::string VideoStatusText(const UiTexts& texts, const WorkModes& wm, int mode);
std::string AudioStatusText(const UiTexts& texts, const WorkModes& wm, int mode);
std::string MuxStatusText(const UiTexts& texts, const WorkModes& wm, int mode);

// x264's --pass for the next run of mode (1 or 2), or 0 for a single-pass run.
int NextPassNumber(const WorkModes& wm, int mode);

// Progress bar: positions run 0..100; a step beyond 100 starts the bar over at 0.
int ClampProgress(int value);
int StepProgress(int position);
// "45% - VOR 3.6" and "45% - Tessavel GUI 3.6".
std::string ProgressAppTitle(int position, const std::string& shortVersion);
std::string ProgressCaption(int position, const std::string& baseCaption);
// The application title when the job has finished: "Done! - VOR 3.6".
std::string FinalAppTitle(const std::string& finalStatus, const std::string& shortVersion);

// The work files DelTemp removes, in order.
std::vector<std::string> DelTempFiles(const ToolPaths& paths);
// True when DelTemp keeps the work files and writes the debug log instead: debug mode, and no
// mode has passes left (the job's last mode).
bool DelTempKeepsWorkFiles(bool debugMode, const WorkModes& wm);
// Files that an interrupted or failed tool can leave in the work folder besides DelTemp's list,
// as they exist now: x264's unfinished statistics (stats.log.mbtree.temp) and the temporary
// files our tools write before renaming (".STEM.part-XXXXXX.EXT", see AtomicFile).
std::vector<std::string> LeftoverWorkFiles(const ToolPaths& paths);
// Removes the work files, each on its own, ignoring failures, then the leftovers above; or,
// by the rule above, writes
// debugLog to the debug log file (CR LF after every line) and clears it. Never touches an MP4
// or a ready .m4a beside the source.
void DelTemp(const ToolPaths& paths, bool debugMode, const WorkModes& wm,
             std::vector<std::string>& debugLog);

// Writes lines, each followed by CR LF. Throws JobError("Cannot create file \"PATH\". REASON").
void WriteLinesCrLf(const std::string& path, const std::vector<std::string>& lines);

// Removes a file, ignoring any failure.
void RemoveFileQuietly(const std::string& path);

}  // namespace tv
