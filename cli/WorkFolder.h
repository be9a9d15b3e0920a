#pragma once

#include <string>

namespace tv::cli {

// A fresh private folder (mode 0700) for one run's work files, under
// $XDG_CACHE_HOME/Tessavel (or ~/.cache/Tessavel), else under $TMPDIR or /tmp. The folder is
// locked for the life of this process (flock on its ".tessavel-cli.lock" file), so that a later run
// can tell it from the folder of a run that no longer exists. Before making it, the folders that
// dead runs left in the same places are removed (RemoveDeadWorkFolders). Empty when none can be
// made; *error then says why.
std::string MakeWorkFolder(std::string* error);

// Removes the work folders ("cli-XXXXXX") in parent whose run no longer exists: their lock file
// can be locked. With each goes what its list of own files names (RemoveListedTemporaries). A
// folder without a lock file is left alone (a run in its first moment). Returns how many were
// removed.
int RemoveDeadWorkFolders(const std::string& parent);

// Keeps the folder for the user (a debug run's work files): its lock file goes, so no later run
// takes it for a dead run's folder.
void KeepWorkFolder(const std::string& path);

// Removes the folder and everything in it; failures are ignored.
void RemoveWorkFolder(const std::string& path);

}  // namespace tv::cli
