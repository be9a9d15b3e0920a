#pragma once

#include <string>

#include "job/UiTexts.h"
#include "job/Wmr.h"

namespace tv {

// Status texts of the three stages. VideoStatusText is taken before the launcher lowers Passes:
// "Video preview pass 1 of 2..." for two-pass runs, "Video deluxe..." for single-pass runs.
std::string VideoStatusText(const UiTexts& texts, const WorkModes& wm, int mode);
std::string AudioStatusText(const UiTexts& texts, const WorkModes& wm, int mode);
std::string MuxStatusText(const UiTexts& texts, const WorkModes& wm, int mode);

// The same texts from what a stage's start tells: the mode's name and, for video, the pass
// (1 or 2, 0 for a single-pass run) out of passCount.
std::string VideoStatusText(const UiTexts& texts, const std::string& modeName, int pass,
                            int passCount);
std::string AudioStatusText(const UiTexts& texts, const std::string& modeName);
std::string MuxStatusText(const UiTexts& texts, const std::string& modeName);

// "45% - VOR 3.6" and "45% - Tessavel GUI 3.6".
std::string ProgressAppTitle(int position, const std::string& shortVersion);
std::string ProgressCaption(int position, const std::string& baseCaption);
// The application title when the job has finished: "Done! - VOR 3.6".
std::string FinalAppTitle(const std::string& finalStatus, const std::string& shortVersion);

}  // namespace tv
