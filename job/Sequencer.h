#pragma once

#include <cstdint>
#include <string>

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

// Gives up mode: no passes left. Its MP4 was never made under its name, so nothing is removed
// here; the job runner drops the mode's own temporary file.
void FailMode(WorkModes& wm, int mode);

// x264's --pass for the next run of mode (1 or 2), or 0 for a single-pass run.
int NextPassNumber(const WorkModes& wm, int mode);
// How many x264 runs mode takes: 2 for a two-pass mode, otherwise 1.
int PassCount(const WorkModes& wm, int mode);

// Progress bar: positions run 0..100; a step beyond 100 starts the bar over at 0.
int ClampProgress(int value);
int StepProgress(int position);

}  // namespace tv
