#pragma once

#include <string>

#include "frameserver/Clip.h"

namespace tv::fs {

// Reads a script file and evaluates it; returns the clip it ends with. Errors name the script
// and the line: "Vid.avs, line 3: Crop: ...". Throws FrameServerError.
ClipPtr LoadScript(const std::string& path);

// Evaluates script text; name stands for the script in messages and relative paths are taken
// from dir.
ClipPtr EvaluateScript(const std::string& text, const std::string& name, const std::string& dir);

}  // namespace tv::fs
