#pragma once

#include <string_view>

namespace tv {

// What a job accepts as its source: a path whose file-name part has the extension (the text
// from its last "." on) ".avi" or ".avs", compared exactly, so "CLIP.AVI" is not one. The
// window's file dialog, its file drops, the stored source of the settings file and the
// command line all go by this one rule.
bool IsSourceName(std::string_view path);

}  // namespace tv
