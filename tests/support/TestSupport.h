#pragma once

#include <string>
#include <vector>

// What the tests of every folder share: temporary folders, whole files, the build's bin folder,
// programs run to their end and small clips made by ffmpeg.
namespace tv::test {

// bin/ of the build (TESSAVEL_BIN_DIR) and its tools folder, each with a trailing '/'.
// Empty (and "tools/") when the variable is not set.
std::string BinDir();
std::string ToolsDir();

// A fresh folder /tmp/<prefix>XXXXXX, removed with everything in it at the end.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "tv_test_");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // Path() + "/" + name
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// A fresh folder whose name holds a space, Cyrillic letters, a single quote and a percent sign:
// every path the frame server and its tools are handed passes through such a name.
class OddTempDir : public TempDir {
  public:
    OddTempDir() : TempDir("tv fs Тест 'q' 100%") {}
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
// A file that only has to be there: its text is "x".
void Touch(const std::string& path);
bool Exists(const std::string& path);

// Runs argv to its end at normal priority and returns its exit code (-1 when it cannot start).
// Standard output and error together go to *output when it is given; otherwise they are
// inherited, or standard output alone goes to stdoutFile.
int RunTool(const std::vector<std::string>& argv, std::string* output = nullptr,
            const std::string& stdoutFile = std::string());

// The same with its standard output and error always kept.
struct RunOutput {
    int exitCode = -1;
    std::string output;
};
RunOutput RunCaptured(const std::vector<std::string>& argv);

// A small AVI: a moving test picture and, unless sampleRate is 0, a 440 Hz tone in PCM.
struct ClipSpec {
    int width = 320;
    int height = 240;
    std::string rate = "25";  // as ffmpeg takes it: "24000/1001"
    int frames = 10;          // the length in frames, unless seconds is set
    int sampleRate = 48000;   // 0: no sound
    int channels = 1;         // 0: as the tone comes (mono), without -ac
    std::string codec = "mpeg4";
    double seconds = 0;                // > 0: the length in seconds (-t) instead of frames
    std::string picture = "testsrc2";  // ffmpeg's lavfi picture source
    int quality = 3;                   // mpeg4's -q:v; 0 leaves ffmpeg's default
    int gop = 12;                      // mpeg4's -g; 0 leaves ffmpeg's default
    std::string filter = "";           // an extra video filter (-vf), e.g. "noise=alls=10:allf=t"
    std::string audioCodec = "pcm_s16le";  // e.g. "ac3" for a sound a decoder can refuse
};

// Makes the clip through ffmpeg; on failure adds a test failure with ffmpeg's messages and
// returns false.
bool MakeClip(const std::string& path, const ClipSpec& spec);

// Overwrites the payload of some chunks of an AVI's movi list with garbage (0x5A bytes), as a
// damaged disk or download leaves them: kind is the chunk tag's tail ("wb" sound, "dc" video),
// which the chunk numbers among that kind (0-based). Returns how many chunks of that kind the
// file holds; adds a test failure when the file cannot be read or a number is past its end.
int DamageAviChunks(const std::string& path, const std::string& kind,
                    const std::vector<int>& which);

}  // namespace tv::test
