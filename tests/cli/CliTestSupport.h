/*
 * Helpers for command-line tests. MakeClip builds a test clip through the general clip maker,
 * using a fixed test picture and quality and sound at 48000 Hz or none. FfProbe runs ffprobe on a
 * file and reads its key=value lines into a ProbeInfo, storing each codec name until the stream's
 * codec_type line says whether it is video or audio.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/TestSupport.h"

namespace tv::test {

// A small AVI with picture (mpeg4) and sound (PCM), made by ffmpeg.
inline void MakeClip(const std::string& path, int width, int height, double seconds,
                     bool withSound = true) {
    MakeClip(path, {.width = width,
                    .height = height,
                    .sampleRate = withSound ? 48000 : 0,
                    .channels = 0,
                    .seconds = seconds,
                    .picture = "testsrc",
                    .quality = 4,
                    .gop = 0});
}

// ffprobe's view of an MP4: "h264,320,240\naac,,\n" style lines and the duration.
struct ProbeInfo {
    bool ok = false;
    std::string video;  // codec
    int width = 0;
    int height = 0;
    std::string audio;  // codec, empty when none
    double duration = 0;
};
inline ProbeInfo FfProbe(const std::string& file) {
    ProbeInfo p;
    const RunOutput r = RunCaptured({"ffprobe", "-v", "error", "-show_entries",
                                     "stream=codec_type,codec_name,width,height:format=duration",
                                     "-of", "default=nw=1", file});
    // If ffprobe fails, the empty ProbeInfo is returned and ok stays false.
    if (r.exitCode != 0)
        return p;
    std::string type;
    size_t pos = 0;
    while (pos < r.output.size()) {
        size_t end = r.output.find('\n', pos);
        if (end == std::string::npos)
            end = r.output.size();
        const std::string line = r.output.substr(pos, end - pos);
        // On the last line without a line end, pos becomes size plus one, which ends the loop.
        pos = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        // The name waits in type until the next codec_type line, so ffprobe must print codec_name
        // before codec_type for each stream.
        if (k == "codec_name")
            type = v;
        else if (k == "codec_type" && v == "video")
            p.video = type;
        else if (k == "codec_type" && v == "audio")
            p.audio = type;
        else if (k == "width" && v != "N/A")
            p.width = std::atoi(v.c_str());
        else if (k == "height" && v != "N/A")
            p.height = std::atoi(v.c_str());
        else if (k == "duration" && v != "N/A")
            p.duration = std::atof(v.c_str());
    }
    // An audio-only file reports false here even when its duration was read.
    p.ok = !p.video.empty();
    return p;
}

}  // namespace tv::test
