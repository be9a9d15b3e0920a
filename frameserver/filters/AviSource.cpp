#include <cctype>

#include "frameserver/FrameCache.h"
#include "frameserver/Script.h"
#include "frameserver/filters/Functions.h"
#include "frameserver/source/SourceClip.h"

namespace tv::fs {

namespace {

// How deep scripts opened through AviSource are nested on this thread.
thread_local int depth = 0;

bool EndsWithAvs(const std::string& path) {
    if (path.size() <= 4)
        return false;
    std::string ext = path.substr(path.size() - 4);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".avs";
}

// AviSource("file"): a video file through FFmpeg, or another script; a relative path starts
// from the calling script's folder.
Value Open(const Arguments& args, const CallSite& site) {
    std::string path = args.String(0);
    if (!path.empty() && path[0] != '/')
        path = site.dir + path;
    if (EndsWithAvs(path)) {
        struct Depth {
            Depth() { ++depth; }
            ~Depth() { --depth; }
        } guard;
        if (depth > 8)
            throw FrameServerError("AviSource: scripts open each other in a loop");
        NoteSource(path);
        return LoadNestedScript(path);
    }
    try {
        NoteSource(path);
        return OpenAviSource(path);
    } catch (const FrameServerError& e) {
        throw FrameServerError(std::string("AviSource: ") + e.what());
    }
}

}  // namespace

void AddAviSource(FunctionTable& table) {
    table.Add({.name = "AviSource",
               .signature = "source:string",
               .factory = Open,
               .usage = "expected one file name in double quotes"});
}

}  // namespace tv::fs
