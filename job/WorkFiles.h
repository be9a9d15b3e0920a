#pragma once

#include <string>
#include <vector>

#include "job/Wmr.h"
#include "platform/ToolPaths.h"

namespace tv {

// Removes the unfinished temporary files that our tools write for file (".STEM.part-XXXXXX.EXT"
// beside it), as a killed tool leaves them; file itself stays.
void RemoveTemporariesOf(const std::string& file);

// The frame cache that the two x264 passes of a mode share: the statistics file + ".frames",
// the name tools/x264 gives it (frameserver/FrameCache.h). Decoded pictures of the whole clip,
// so DelTemp removes it (and a killed pass's unfinished one) even where it keeps the others.
std::string FrameCacheWorkFile(const ToolPaths& paths);

// The work files DelTemp removes, in order.
std::vector<std::string> DelTempFiles(const ToolPaths& paths);
// True when DelTemp keeps the work files and writes the debug log instead: debug mode, and no
// mode has passes left (the job's last mode).
bool DelTempKeepsWorkFiles(bool debugMode, const WorkModes& wm);
// Files that an interrupted or failed tool can leave in the work folder besides DelTemp's list,
// as they exist now: x264's unfinished statistics (stats.log.mbtree.temp) and the temporary
// files our tools write before renaming (".STEM.part-XXXXXX.EXT", see AtomicFile).
std::vector<std::string> LeftoverWorkFiles(const ToolPaths& paths);
// Removes the frame cache, then the work files, each on its own, ignoring failures, then the
// leftovers above; or, by the rule above, removes only the frame cache and writes
// debugLog to the debug log file (CR LF after every line) and clears it. Never touches an MP4
// or a ready .m4a beside the source.
void DelTemp(const ToolPaths& paths, bool debugMode, const WorkModes& wm,
             std::vector<std::string>& debugLog);

// Writes lines, each followed by CR LF. Throws JobError("Cannot create file \"PATH\". REASON").
void WriteLinesCrLf(const std::string& path, const std::vector<std::string>& lines);

// The list in a work folder of the files a job made beside its outputs (its MP4s' temporary
// files), one path a line, kept so that what a killed job left can be found.
std::string OwnFilesList(const std::string& workFolder);
// Removes what the list in workFolder names, when it is still a temporary file of ours (a
// hidden ".STEM.part-XXXXXX.EXT" name), with what its tools left of writing it; then the list.
// Only for a folder whose job is known to be dead.
void RemoveListedTemporaries(const std::string& workFolder);

// Removes a file, ignoring any failure.
void RemoveFileQuietly(const std::string& path);

}  // namespace tv
