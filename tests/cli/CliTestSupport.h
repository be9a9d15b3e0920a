#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace tv::test {

inline std::string BinDir() {
    const char* d = std::getenv("TESSAVEL_BIN_DIR");
    return d ? std::string(d) + "/" : std::string();
}

class TempDir {
  public:
    explicit TempDir(const char* prefix = "tv_cli") {
        std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        path_ = ::mkdtemp(buf.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool Exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// Runs a program to its end; its standard output and error together.
struct RunOutput {
    int exitCode = -1;
    std::string output;
};
inline RunOutput RunTool(const std::vector<std::string>& argv) {
    ProcessOptions o;
    o.captureOutput = true;
    o.niceness = 0;
    RunOutput r;
    r.exitCode = RunProcess(argv, o, &r.output);
    return r;
}

// A small AVI with picture (mpeg4) and sound (PCM), made by ffmpeg.
inline void MakeClip(const std::string& path, int width, int height, double seconds,
                     bool withSound = true) {
    std::vector<std::string> argv = {
        "ffmpeg",
        "-v",
        "error",
        "-y",
        "-f",
        "lavfi",
        "-i",
        "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=25"};
    if (withSound) {
        argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
    }
    argv.insert(argv.end(), {"-t", std::to_string(seconds), "-c:v", "mpeg4", "-q:v", "4"});
    if (withSound)
        argv.insert(argv.end(), {"-c:a", "pcm_s16le"});
    argv.push_back(path);
    const RunOutput r = RunTool(argv);
    ASSERT_EQ(r.exitCode, 0) << r.output;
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
    const RunOutput r = RunTool({"ffprobe", "-v", "error", "-show_entries",
                                 "stream=codec_type,codec_name,width,height:format=duration", "-of",
                                 "default=nw=1", file});
    if (r.exitCode != 0)
        return p;
    std::string type;
    size_t pos = 0;
    while (pos < r.output.size()) {
        size_t end = r.output.find('\n', pos);
        if (end == std::string::npos)
            end = r.output.size();
        const std::string line = r.output.substr(pos, end - pos);
        pos = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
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
    p.ok = !p.video.empty();
    return p;
}

}  // namespace tv::test
