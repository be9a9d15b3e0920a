/*
 * Provides the shared helpers for the frame-server tests: where the built tools live, throwaway
 * folders, test clips made with ffmpeg, running tools as child processes, and whole-file reads and
 * writes. MakeClip builds an ffmpeg command line from a ClipSpec and runs it through RunTool,
 * which hands it to RunProcess with fixed options.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Process.h"

namespace tv::test {

std::string BinDir() {
    // An unset variable gives an empty prefix, so tools are then looked up under a relative
    // "tools/"; a set value like "/opt/b" becomes "/opt/b/".
    const char* dir = std::getenv("TESSAVEL_BIN_DIR");
    std::string d = dir ? dir : "";
    if (!d.empty() && d.back() != '/')
        d += '/';
    return d;
}

std::string ToolsDir() {
    return BinDir() + "tools/";
}

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern is copied into a writable,
    // NUL-terminated buffer first.
    std::string pattern = "/tmp/tv fs Тест 'q' 100%XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        ADD_FAILURE() << "mkdtemp failed";
    path_ = buf.data();
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void MakeClip(const std::string& path, const ClipSpec& s) {
    std::vector<std::string> argv{"ffmpeg",
                                  "-v",
                                  "error",
                                  "-y",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "testsrc2=size=" + std::to_string(s.width) + "x" +
                                      std::to_string(s.height) + ":rate=" + s.rate};
    if (s.sampleRate > 0) {
        // A tone as long as the video.
        double fps = std::stod(s.rate);
        // A rate such as "30000/1001" is read as 30000 by stod and then divided by 1001, giving
        // about 29.97; a plain "25" stays 25, so 12 frames give a 0.48 second tone.
        if (size_t slash = s.rate.find('/'); slash != std::string::npos)
            fps /= std::stod(s.rate.substr(slash + 1));
        argv.insert(argv.end(), {"-f", "lavfi", "-i",
                                 "sine=frequency=440:sample_rate=" + std::to_string(s.sampleRate) +
                                     ":duration=" + std::to_string(s.frames / fps)});
    }
    argv.insert(argv.end(), {"-frames:v", std::to_string(s.frames), "-c:v", s.codec});
    if (s.codec == "mpeg4")
        argv.insert(argv.end(), {"-q:v", "3", "-g", "12"});
    if (s.codec == "rawvideo") {
        // RGB pictures of any size, odd ones too.
        argv.insert(argv.end(),
                    {"-vf", "scale=" + std::to_string(s.width) + ":" + std::to_string(s.height),
                     "-pix_fmt", "bgr24"});
    }
    if (s.sampleRate > 0) {
        argv.insert(argv.end(), {"-c:a", "pcm_s16le", "-ac", std::to_string(s.channels)});
    }
    argv.push_back(path);
    std::string out;
    // ASSERT here returns from MakeClip only; the calling test goes on unless it checks for fatal
    // failures.
    ASSERT_EQ(RunTool(argv, &out), 0) << out;
}

int RunTool(const std::vector<std::string>& argv, std::string* output,
            const std::string& stdoutFile) {
    ProcessOptions options;
    options.niceness = 0;
    options.stdoutPath = stdoutFile;
    return RunProcess(argv, options, output);
}

std::string ReadFile(const std::string& path) {
    // A missing file yields an empty string, which the wavi error tests compare against.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    // Binary mode keeps the scripts' "\r\n" line ends exactly as written.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool Exists(const std::string& path) {
    return std::filesystem::exists(path);
}

}  // namespace tv::test
