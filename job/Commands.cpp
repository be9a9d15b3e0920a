/*
 * Builds the command lines a job runs and parses the encoder's progress output. A Command holds
 * arguments, each carrying a value, which Argv passes to the program as is, and a text, which
 * Render joins with spaces and which quotes paths. Plain, Quoted and Words append arguments and
 * return the command so that calls chain. The builders assemble the x264 and MediaInfo probes, the
 * x264 passes, the wavi to neroAacEnc pipe and the MP4Box mux and tag steps. BatchLine renders a
 * command for a batch file, doubling each "%".
 */
#include "job/Commands.h"

#include <sys/stat.h>

namespace tv {

namespace {

// Words splits this at spaces into separate arguments, and VideoCommand adds it before the keyint
// options and mode.X264Opts.
const char* const kGenericX264Opts =
    "--slow-firstpass --ref 4 --trellis 2 --b-adapt 2 --direct auto --partitions all --no-psy";

// A value in double quotes after a fixed head, as in --logfile="PATH" or 1="Tessavel 3.6".
CommandArg HeadQuoted(const std::string& head, const std::string& v) {
    // The value has no quotes; the text quotes only v after the head.
    return CommandArg{head + v, head + "\"" + v + "\""};
}

// A tag value as our MP4Box reads it: "\" and ":" escaped, nothing else.
std::string TagValue(const std::string& v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        if (c == '\\' || c == ':')
            out += '\\';
        out += c;
    }
    return out;
}

bool IsBlank(unsigned char c) {
    // Space, every control character below 0x20 and DEL count as blank.
    return c <= 0x20 || c == 0x7F;
}

// The text as typed, or "Unknown" when nothing but spaces and control characters is in it.
std::string TagOrUnknown(const std::string& v) {
    for (unsigned char c : v)
        if (!IsBlank(c))
            return v;
    return "Unknown";
}

// A batch file reads "%%" as a single "%", so "--Inform=Video;%FrameRate%" is written as
// "--Inform=Video;%%FrameRate%%".
std::string DoublePercent(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        out += c;
        if (c == '%')
            out += '%';
    }
    return out;
}

bool FileExists(const std::string& path) {
    struct stat st;
    // A directory, or any path that stat fails on, counts as absent.
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A whole text that reads as an integer: an optional sign and decimal digits, no overflow.
bool ReadsAsInteger(const std::string& s, int* out) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i == s.size())
        return false;
    long long v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
        if (v > 2147483648LL)
            return false;
    }
    if (negative)
        v = -v;
    if (v > 2147483647LL)
        return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

// Argv gives the unquoted values for running the program; Render gives the quoted texts for
// display and batch lines.
std::vector<std::string> Command::Argv() const {
    std::vector<std::string> argv;
    argv.reserve(args.size());
    for (const CommandArg& a : args)
        argv.push_back(a.value);
    return argv;
}

std::string Command::Render() const {
    std::string out;
    for (const CommandArg& a : args) {
        if (!out.empty())
            out += ' ';
        out += a.text;
    }
    return out;
}

Command& Command::Plain(const std::string& v) {
    args.push_back(CommandArg{v, v});
    return *this;
}

Command& Command::Quoted(const std::string& v) {
    args.push_back(CommandArg{v, "\"" + v + "\""});
    return *this;
}

// Runs of spaces separate words, and leading, trailing or only spaces add nothing: "a  b " gives
// "a" and "b".
Command& Command::Words(const std::string& opts) {
    size_t i = 0;
    while (i < opts.size()) {
        while (i < opts.size() && opts[i] == ' ')
            ++i;
        size_t j = i;
        while (j < opts.size() && opts[j] != ' ')
            ++j;
        if (j > i)
            Plain(opts.substr(i, j - i));
        i = j;
    }
    return *this;
}

std::vector<std::string> ProbeScriptLines(const std::string& source) {
    // The source path goes between the quotes unescaped.
    return {"AviSource(\"" + source + "\")"};
}

Command ProbeX264Command(const ToolPaths& paths) {
    Command c;
    // The word list ends with "-o", so probeStream becomes its output and script the input.
    c.Quoted(paths.x264).Words("--frames 1 --preset ultrafast --no-psy -o");
    c.Quoted(paths.probeStream).Quoted(paths.script);
    return c;
}

Command ProbeMediaInfoCommand(const ToolPaths& paths) {
    Command c;
    c.Quoted(paths.mediaInfo).Quoted(paths.probeStream).Plain("--Inform=Video;%FrameRate%");
    c.args.push_back(HeadQuoted("--logfile=", paths.probeResult));
    return c;
}

std::string BatchLine(const Command& c) {
    return DoublePercent(c.Render());
}

std::string BatchPipeLine(const Command& from, const Command& to) {
    return BatchLine(from) + " | " + BatchLine(to);
}

std::vector<std::string> ProbeBatchLines(const ToolPaths& paths) {
    return {BatchLine(ProbeX264Command(paths)), BatchLine(ProbeMediaInfoCommand(paths))};
}

// Deluxe mode and CRF mode each encode in one pass.
bool IsTwoPass(int modeIndex, const WMR& mode) {
    return modeIndex != kDeluxe && mode.CrfOn == 0;
}

Command VideoCommand(const ToolPaths& paths, const WMR& mode, int frameRate, int pass) {
    Command c;
    c.Quoted(paths.x264).Words(kGenericX264Opts);
    // With frameRate 25 the options are --keyint 250 and --min-keyint 25.
    c.Plain("--keyint").Plain(std::to_string(frameRate * 10));
    c.Plain("--min-keyint").Plain(std::to_string(frameRate));
    c.Words(mode.X264Opts);
    // Pass 0 gives a single-pass command with no stats file; passes 1 and 2 share statsFile.
    if (pass > 0) {
        c.Plain("--stats").Quoted(paths.statsFile);
        c.Plain("--pass").Plain(std::to_string(pass));
    }
    c.Plain("-o").Quoted(paths.videoStream).Quoted(paths.script);
    return c;
}

Command WaviCommand(const ToolPaths& paths) {
    Command c;
    // The "-" here and the one after -if in AacCommand are the two ends of AudioBatchLine's pipe.
    c.Quoted(paths.wavi).Quoted(paths.script).Plain("-");
    return c;
}

Command AacCommand(const ToolPaths& paths, const WMR& mode) {
    Command c;
    c.Quoted(paths.neroAacEnc).Plain("-ignorelength").Words(mode.AacOpts);
    c.Plain("-if").Plain("-").Plain("-of").Quoted(paths.audioStream);
    return c;
}

std::string AudioBatchLine(const ToolPaths& paths, const WMR& mode) {
    return BatchPipeLine(WaviCommand(paths), AacCommand(paths, mode));
}

Command MuxVideoCommand(const ToolPaths& paths, const WMR& mode) {
    Command c;
    c.Quoted(paths.mp4Box).Plain("-add").Quoted(paths.videoStream);
    c.Plain("-new").Quoted(mode.OutFile);
    return c;
}

Command MuxCommand(const ToolPaths& paths, const WMR& mode, const std::string& audioFile) {
    Command c;
    c.Quoted(paths.mp4Box).Plain("-add").Quoted(paths.videoStream);
    c.Plain("-add").Quoted(audioFile).Plain("-new").Quoted(mode.OutFile);
    return c;
}

Command MuxTagsCommand(const ToolPaths& paths, const WMR& mode, const std::string& author,
                       const std::string& title, const std::string& shortVersion, bool debugMode) {
    Command c;
    c.Quoted(paths.mp4Box);
    // In debug mode the command carries no tags, only the output file.
    if (!debugMode) {
        const std::string artist = TagOrUnknown(author);
        const std::string name = TagOrUnknown(title);
        const std::string tool = "Tessavel GUI " + shortVersion + mode.Suffix;
        c.Plain("-itags");
        // The value escapes "\" and ":" for MP4Box; the shown text instead quotes each tag
        // unescaped.
        c.args.push_back(CommandArg{
            "artist=" + TagValue(artist) + ":name=" + TagValue(name) + ":tool=" + TagValue(tool),
            "artist=\"" + artist + "\":name=\"" + name + "\":tool=\"" + tool + "\""});
        c.Plain("-name");
        c.args.push_back(HeadQuoted("1=", "Tessavel " + shortVersion));
    }
    c.Quoted(mode.OutFile);
    return c;
}

// Only a dot in the last path component counts: "/x/clip.avi" gives "/x/clip.m4a", and "/a.b/clip"
// gives "/a.b/clip.m4a".
std::string ReadyAacFile(const std::string& source) {
    const size_t slash = source.rfind('/');
    const size_t dot = source.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return source + ".m4a";
    return source.substr(0, dot) + ".m4a";
}

bool UsesReadyAac(int modeIndex, const WMR& mode, const std::string& source) {
    // This holds exactly when IsTwoPass is false and an .m4a sits beside the source.
    return (modeIndex == kDeluxe || mode.CrfOn != 0) && FileExists(ReadyAacFile(source));
}

bool ParseProgressChunk(const std::string& chunk, int* percent) {
    // 1-based positions of the first "%" and the first "[", 0 when absent.
    const size_t pctAt = chunk.find('%');
    const size_t brkAt = chunk.find('[');
    const long p = pctAt == std::string::npos ? 0 : static_cast<long>(pctAt) + 1;
    const long q = brkAt == std::string::npos ? 0 : static_cast<long>(brkAt) + 1;
    // The candidate starts right after "[" and stops before ".D%".
    const long start = q + 1;
    // For "[12.3%": q is 1 and p is 6, so start is 2 and length is 2, and the candidate is "12".
    // Without any "[", "45.6%" still gives "45".
    const long length = p - q - 3;
    // A "%" before the "[" makes length negative, which rejects the chunk.
    if (length <= 0 || start > static_cast<long>(chunk.size()))
        return false;
    const std::string candidate =
        chunk.substr(static_cast<size_t>(start - 1), static_cast<size_t>(length));
    int v = 0;
    // The whole candidate must be a signed integer, so "[ 7.0%", whose candidate is " 7", is
    // rejected.
    if (!ReadsAsInteger(candidate, &v))
        return false;
    *percent = v;
    return true;
}

}  // namespace tv
