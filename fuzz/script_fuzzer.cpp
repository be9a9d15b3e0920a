// The script language: tokenizer, parser, evaluator and the functions' argument checks. Scripts
// run in the fixture folder, where AviSource("tiny.avi") opens a small clip; a clip the script
// ends with gives its first and last frames, so the filters run too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "frameserver/Script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        tv::fs::ClipPtr clip = tv::fs::EvaluateScript(text, "fuzz.avs", TESSAVEL_FUZZ_FIXTURES);
        const tv::fs::VideoInfo& v = clip->Video();
        // Frames of a reasonable size only: the limits of the filters allow large pictures,
        // which take time, not find faults.
        if (v.frameCount > 0 && static_cast<int64_t>(v.width) * v.height <= 1 << 20) {
            clip->GetFrame(0);
            clip->GetFrame(v.frameCount - 1);
        }
    } catch (const tv::fs::FrameServerError&) {
    }
    return 0;
}
