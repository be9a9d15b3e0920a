/*
 * Implements the helpers shared by the tests. They cover paths under TESSAVEL_BIN_DIR, a
 * self-removing mkdtemp folder, whole-file reading and writing, programs run through RunProcess,
 * small clips built by ffmpeg from a ClipSpec, and overwriting chosen chunks of an AVI's movi
 * list. RunCaptured and MakeClip both go through RunTool, which sets normal priority and passes
 * the output options to RunProcess.
 */
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Process.h"

namespace tv::test {

std::string BinDir() {
    const char* dir = std::getenv("TESSAVEL_BIN_DIR");
    std::string d = dir ? dir : "";
    // The slash is added only to a non-empty value. An unset variable therefore gives "" here, and
    // ToolsDir gives the relative "tools/".
    if (!d.empty() && d.back() != '/')
        d += '/';
    return d;
}

std::string ToolsDir() {
    return BinDir() + "tools/";
}

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
    // pattern.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        ADD_FAILURE() << "cannot make a folder " << pattern;
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when the folder cannot be
    // removed.
    std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened gives an empty string rather than an error.
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    // trunc replaces any earlier content entirely, so a shorter text leaves no old bytes behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void Touch(const std::string& path) {
    WriteFile(path, "x");
}

bool Exists(const std::string& path) {
    return std::filesystem::exists(path);
}

int RunTool(const std::vector<std::string>& argv, std::string* output,
            const std::string& stdoutFile) {
    ProcessOptions options;
    options.niceness = 0;
    options.stdoutPath = stdoutFile;
    return RunProcess(argv, options, output);
}

RunOutput RunCaptured(const std::vector<std::string>& argv) {
    RunOutput r;
    r.exitCode = RunTool(argv, &r.output);
    return r;
}

bool MakeClip(const std::string& path, const ClipSpec& s) {
    std::vector<std::string> argv{"ffmpeg",
                                  "-v",
                                  "error",
                                  "-y",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  s.picture + "=size=" + std::to_string(s.width) + "x" +
                                      std::to_string(s.height) + ":rate=" + s.rate};
    // A sample rate above 0 adds a second lavfi input, a 440 Hz sine.
    if (s.sampleRate > 0) {
        std::string tone = "sine=frequency=440:sample_rate=" + std::to_string(s.sampleRate);
        // Without seconds, the tone is made as long as the video: frames divided by the rate. For
        // "24000/1001" and 10 frames, stod reads 24000, the division by 1001 gives about 23.976
        // fps, and the tone lasts about 0.417 s.
        if (s.seconds <= 0) {
            // As long as the video.
            double fps = std::stod(s.rate);
            if (size_t slash = s.rate.find('/'); slash != std::string::npos)
                fps /= std::stod(s.rate.substr(slash + 1));
            tone += ":duration=" + std::to_string(s.frames / fps);
        }
        argv.insert(argv.end(), {"-f", "lavfi", "-i", tone});
    }
    // -t limits every stream to the given seconds; otherwise -frames:v counts video frames, and
    // the sound already has its length from the tone's duration.
    if (s.seconds > 0)
        argv.insert(argv.end(), {"-t", std::to_string(s.seconds)});
    else
        argv.insert(argv.end(), {"-frames:v", std::to_string(s.frames)});
    argv.insert(argv.end(), {"-c:v", s.codec});
    // -q:v and -g are added only for mpeg4; other codecs get ffmpeg's defaults.
    if (s.codec == "mpeg4") {
        if (s.quality > 0)
            argv.insert(argv.end(), {"-q:v", std::to_string(s.quality)});
        if (s.gop > 0)
            argv.insert(argv.end(), {"-g", std::to_string(s.gop)});
    }
    std::string filter = s.filter;
    // For rawvideo a scale filter comes first and any extra filter follows after a comma. For
    // 321x241 with "noise=alls=10" the result is "scale=321:241,noise=alls=10".
    if (s.codec == "rawvideo") {
        // RGB pictures of any size, odd ones too.
        filter = "scale=" + std::to_string(s.width) + ":" + std::to_string(s.height) +
                 (filter.empty() ? "" : "," + filter);
        argv.insert(argv.end(), {"-pix_fmt", "bgr24"});
    }
    if (!filter.empty())
        argv.insert(argv.end(), {"-vf", filter});
    if (s.sampleRate > 0) {
        argv.insert(argv.end(), {"-c:a", s.audioCodec});
        if (s.channels > 0)
            argv.insert(argv.end(), {"-ac", std::to_string(s.channels)});
    }
    // The output path goes last, after every option that applies to it.
    argv.push_back(path);
    std::string out;
    const int code = RunTool(argv, &out);
    EXPECT_EQ(code, 0) << "ffmpeg could not make " << path << ": " << out;
    return code == 0;
}

int DamageAviChunks(const std::string& path, const std::string& kind,
                    const std::vector<int>& which) {
    std::string data = ReadFile(path);
    // The first "movi" anywhere in the file is taken as the start of the list.
    size_t at = data.find("movi");
    if (at == std::string::npos) {
        ADD_FAILURE() << path << " has no movi list";
        return 0;
    }
    // Reads a 32-bit little-endian value at i; the bytes are cast to unsigned char first so that
    // high bytes do not sign-extend.
    auto le32 = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(data[i])) |
               static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(data[i + 2])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(data[i + 3])) << 24;
    };
    std::vector<std::pair<size_t, size_t>> chunks;  // payload offset and size
    // Each chunk is a 4-byte tag, a 4-byte size and a payload padded to an even length. The loop
    // stops when fewer than 8 bytes are left for a header.
    for (at += 4; at + 8 <= data.size();) {
        const std::string tag = data.substr(at, 4);
        const size_t size = le32(at + 4);
        // idx1 follows the movi list, so it ends the scan.
        if (tag == "idx1")
            break;
        // A nested LIST is entered by skipping only its 12-byte header (tag, size, list type), so
        // the chunks inside it are counted too.
        if (tag == "LIST") {
            at += 12;
            continue;
        }
        // kind is compared with the tag's last two characters, so "00dc" counts as "dc" and "01wb"
        // as "wb".
        if (tag.compare(2, 2, kind) == 0)
            chunks.emplace_back(at + 8, size);
        // The payload is padded to even: a chunk of size 5 moves at forward by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    for (int n : which) {
        if (n < 0 || static_cast<size_t>(n) >= chunks.size()) {
            ADD_FAILURE() << path << " has no chunk " << n << " of kind " << kind;
            continue;
        }
        const auto [offset, size] = chunks[static_cast<size_t>(n)];
        // The overwrite stops at the end of the data even when a chunk's stated size runs past it.
        for (size_t i = 0; i < size && offset + i < data.size(); ++i)
            data[offset + i] = 0x5A;
    }
    WriteFile(path, data);
    // The count covers every chunk of that kind, whichever ones were overwritten.
    return static_cast<int>(chunks.size());
}

}  // namespace tv::test
