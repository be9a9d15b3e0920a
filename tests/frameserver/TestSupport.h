#pragma once

#include <string>
#include <vector>

namespace tv::test {

// bin/ of the build and its tools folder, with a trailing '/'.
std::string BinDir();
std::string ToolsDir();

// A fresh folder whose name holds a space, Cyrillic letters, a single quote and a percent sign;
// removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // path + "/" + name
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

struct ClipSpec {
    int width = 320;
    int height = 240;
    std::string rate = "25";  // as ffmpeg takes it: "24000/1001"
    int frames = 10;
    int sampleRate = 48000;  // 0: no audio
    int channels = 1;
    std::string codec = "mpeg4";
};

// Makes an AVI with a moving test picture (and a tone) through ffmpeg; fails the test otherwise.
void MakeClip(const std::string& path, const ClipSpec& spec);

// Runs argv; returns the exit code. Standard output and error go to *output (when given);
// or standard output alone to stdoutFile.
int RunTool(const std::vector<std::string>& argv, std::string* output = nullptr,
            const std::string& stdoutFile = std::string());

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
bool Exists(const std::string& path);

}  // namespace tv::test
