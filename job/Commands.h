#pragma once

#include <string>
#include <vector>

#include "job/Wmr.h"
#include "platform/ToolPaths.h"

namespace tv {

// One argument of a tool command: the value the program receives and the text it stands as
// in a rendered command line (the same text, or the value in double quotes, or a value with
// quoted parts such as artist="Someone":name="Unknown").
struct CommandArg {
    std::string value;
    std::string text;
};

// A tool command as an argument list; no shell ever parses it. Render() gives the command
// line as text, for the debug log and the batch files.
struct Command {
    std::vector<CommandArg> args;

    std::vector<std::string> Argv() const;
    std::string Render() const;

    Command& Plain(const std::string& v);     // rendered as it stands
    Command& Quoted(const std::string& v);    // rendered in double quotes
    Command& Words(const std::string& opts);  // our own option text, split at spaces
};

// The single line of the probe script: AviSource("SOURCE").
std::vector<std::string> ProbeScriptLines(const std::string& source);

// The probe's two tool commands (x264 on one frame, MediaInfo on its stream).
Command ProbeX264Command(const ToolPaths& paths);
Command ProbeMediaInfoCommand(const ToolPaths& paths);

// Text of a batch line for a command: each rendered argument, with "%" written as "%%".
std::string BatchLine(const Command& c);
// Two commands joined by a pipe on one batch line.
std::string BatchPipeLine(const Command& from, const Command& to);

// The probe batch: line A (x264) and line B (MediaInfo).
std::vector<std::string> ProbeBatchLines(const ToolPaths& paths);

// The x264 command of one run of a mode. pass is 1 or 2 for a two-pass run, 0 for single pass.
Command VideoCommand(const ToolPaths& paths, const WMR& mode, int frameRate, int pass);
// True when the mode runs two passes: a mode other than deluxe whose CrfOn is 0.
bool IsTwoPass(int modeIndex, const WMR& mode);

// The audio batch's single line: wavi piped into neroAacEnc.
Command WaviCommand(const ToolPaths& paths);
Command AacCommand(const ToolPaths& paths, const WMR& mode);
std::string AudioBatchLine(const ToolPaths& paths, const WMR& mode);

// The three MP4Box runs.
Command MuxVideoCommand(const ToolPaths& paths, const WMR& mode);
Command MuxCommand(const ToolPaths& paths, const WMR& mode, const std::string& audioFile);
// Tags: author and title go in as typed, "Unknown" when empty after trimming spaces and
// control characters. In debug mode the run carries no tag options.
Command MuxTagsCommand(const ToolPaths& paths, const WMR& mode, const std::string& author,
                       const std::string& title, const std::string& shortVersion, bool debugMode);

// The audio file to mux: SOURCE.m4a when it exists and (mode 3 or CrfOn), else the audio stream.
std::string ReadyAacFile(const std::string& source);  // source with its extension made ".m4a"
bool UsesReadyAac(int modeIndex, const WMR& mode, const std::string& source);

// x264 progress: the integer percentage in one chunk of x264's console output, if any.
// "[45.2%] 1234/2730 frames" gives 45; a chunk whose first "%" precedes its first "[" gives none.
bool ParseProgressChunk(const std::string& chunk, int* percent);

}  // namespace tv
