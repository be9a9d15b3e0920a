#include "frameserver/filters/Functions.h"

namespace tv::fs {

// The clip properties read like functions of a clip (v.Width, Width(v), or Width alone for
// last); messages name them as the script wrote them.
void AddClipProperties(FunctionTable& table) {
    auto property = [&](const char* name, int64_t (*read)(const VideoInfo&)) {
        table.Add({.name = name,
                   .signature = "clip:clip",
                   .factory = [read](const Arguments& args, const CallSite&) -> Value {
                       return read(args.Clip(0)->Video());
                   },
                   .nameAsWritten = true});
    };
    property("Width", [](const VideoInfo& v) -> int64_t { return v.width; });
    property("Height", [](const VideoInfo& v) -> int64_t { return v.height; });
    property("FrameCount", [](const VideoInfo& v) { return v.frameCount; });
    table.Add({.name = "Last",
               .signature = "clip:clip",
               .factory = [](const Arguments& args, const CallSite&) -> Value { return args[0]; },
               .nameAsWritten = true});
}

}  // namespace tv::fs
