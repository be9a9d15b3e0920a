#pragma once

#include <optional>
#include <string>

#include "frameserver/Clip.h"
#include "frameserver/FrameCache.h"

namespace tv::fs {

// Reads a script file and evaluates it; returns the clip it ends with. Errors name the script
// and the line: "Vid.avs, line 3: Crop: ...". Throws FrameServerError. The clip keeps its
// frames in, or serves them from, the frame cache that the environment names (FrameCache.h).
ClipPtr LoadScript(const std::string& path);
// The same with the frame cache given (none: no cache).
ClipPtr LoadScript(const std::string& path, const std::optional<FrameCacheSettings>& cache);

// A script that another script opens (AviSource): never a frame cache of its own.
ClipPtr LoadNestedScript(const std::string& path);

// Evaluates script text; name stands for the script in messages and relative paths are taken
// from dir.
ClipPtr EvaluateScript(const std::string& text, const std::string& name, const std::string& dir);

}  // namespace tv::fs
