/*
 * Builds the status line, window title and caption strings shown while a job runs by joining the
 * localized pieces of UiTexts with the mode's name and progress numbers. The WorkModes overloads
 * look up the mode's name and its pass position through NextPassNumber and PassCount. They then
 * delegate to the name-based overloads, so both kinds of caller get the same text.
 */
#include "job/StatusTexts.h"

#include "job/Sequencer.h"

namespace tv {

std::string VideoStatusText(const UiTexts& texts, const std::string& modeName, int pass,
                            int passCount) {
    std::string s = texts.TxtVideo + modeName;
    // Only multi-pass runs get the pass part. In English, pass 1 with passCount 2 gives "Video
    // preview pass 1 of 2...", while a passCount of 1 or 0 gives "Video preview...".
    if (passCount > 1)
        s += texts.TxtPass + std::to_string(pass) + texts.TxtOf + std::to_string(passCount);
    return s + "...";
}

std::string AudioStatusText(const UiTexts& texts, const std::string& modeName) {
    return texts.TxtAudio + modeName + "...";
}

std::string MuxStatusText(const UiTexts& texts, const std::string& modeName) {
    return texts.TxtMuxing + modeName + "...";
}

std::string VideoStatusText(const UiTexts& texts, const WorkModes& wm, int mode) {
    return VideoStatusText(texts, wm[mode].ModeName, NextPassNumber(wm, mode), PassCount(wm, mode));
}

std::string AudioStatusText(const UiTexts& texts, const WorkModes& wm, int mode) {
    return AudioStatusText(texts, wm[mode].ModeName);
}

std::string MuxStatusText(const UiTexts& texts, const WorkModes& wm, int mode) {
    return MuxStatusText(texts, wm[mode].ModeName);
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

}  // namespace tv
