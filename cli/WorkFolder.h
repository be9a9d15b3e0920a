#pragma once

#include <string>

namespace tv::cli {

// A fresh private folder (mode 0700) for one run's work files, under
// $XDG_CACHE_HOME/Tessavel (or ~/.cache/Tessavel), else under $TMPDIR or /tmp.
// Empty when none can be made; *error then says why.
std::string MakeWorkFolder(std::string* error);

// Removes the folder and everything in it; failures are ignored.
void RemoveWorkFolder(const std::string& path);

}  // namespace tv::cli
