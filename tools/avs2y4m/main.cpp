// avs2y4m SCRIPT [FRAMES]: serves a script's video as YUV4MPEG2 on standard output, the same
// frames x264 reads through libavisynth.so. For measuring the frame server, for the benchmarks'
// ready YUV4MPEG2 files and for looking at a script's result with any player
// (avs2y4m Vid.avs | ffplay -).

#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "frameserver/Script.h"
#include "frameserver/Serve.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: avs2y4m SCRIPT.avs [FRAMES] > out.y4m\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    try {
        tv::fs::ClipPtr clip = tv::fs::LoadScript(argv[1]);
        int64_t frames = clip->Video().frameCount;
        if (argc == 3)
            frames = std::min<int64_t>(frames, std::atoll(argv[2]));
        if (tv::fs::ServeY4m(*clip, frames, 1) != tv::fs::ServeResult::kDone) {
            std::fprintf(stderr, "avs2y4m: the output was closed\n");
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "avs2y4m: %s\n", e.what());
        return 1;
    }
    return 0;
}
