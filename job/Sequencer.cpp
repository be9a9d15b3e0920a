/*
 * Holds the job runner's decisions: which mode runs next, what follows each video or audio stage,
 * which audio file to mux, x264 pass numbering and progress-bar steps. Each mode's Passes field
 * holds the runs it has left.
 */
#include "job/Sequencer.h"

#include <string>

#include "job/Commands.h"
#include "job/WorkFiles.h"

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

void FailMode(WorkModes& wm, int mode) {
    wm[mode].Passes = 0;
}

int NextPassNumber(const WorkModes& wm, int mode) {
    // 3 - Passes turns 2 passes left into --pass 1 and 1 pass left into --pass 2.
    return IsTwoPass(mode, wm[mode]) ? 3 - wm[mode].Passes : 0;
}

int PassCount(const WorkModes& wm, int mode) {
    return IsTwoPass(mode, wm[mode]) ? 2 : 1;
}

int ClampProgress(int value) {
    return value < 0 ? 0 : value > 100 ? 100 : value;
}

int StepProgress(int position) {
    // A step from 100 gives 101, which starts the bar over at 0.
    return position + 1 > 100 ? 0 : position + 1;
}

}  // namespace tv
