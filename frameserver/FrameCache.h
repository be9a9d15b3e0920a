#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frameserver/Clip.h"

namespace tv::fs {

// The frame cache: a two-pass encode decodes and filters its source once. The first pass keeps
// every frame it serves (the script's result) in a file; the second pass reads them from there
// instead of decoding the source again. It is switched on by two environment variables, which
// the x264 front sets from x264's own options and which reach the frame server wherever it
// runs (in the front's process or inside x264):
//
//   TESSAVEL_FRAME_CACHE=FILE        the cache file (the front uses STATS.frames)
//   TESSAVEL_FRAME_CACHE_PASS=1|2    1 writes FILE, 2 reads it; anything else: no cache
//
// A cache file is written under a hidden temporary name beside FILE and renamed to FILE only
// once every frame of the clip is in, in order; a first pass that stops early, is killed or
// meets a write error leaves no FILE (a killed one leaves its hidden temporary, which the job's
// clean-up removes with the other work files). The second pass uses FILE only when its header
// matches the script it evaluates (the script's text and folder, and the size, modification
// time and identity of every file the script opens) and the clip's size, frame rate, colours
// and frame count, and when the file holds exactly all the frames. Otherwise, and from the
// first frame it cannot read, it decodes as it would without a cache. Nothing about the cache
// ever fails the script or changes a frame. The source damage the first pass concealed is kept
// with the frames and noted again by the second pass, which reports it as the first did.
//
// Budget: the first pass writes a cache only when the file (width x height x 1.5 bytes a frame,
// plus a 4 KiB header; the damage notes, a few lines at most, are not counted) fits in
// min(capBytes, free space of FILE's file system / freeShare): by default 4 GiB and half the free
// space. 4 GiB holds about 2900 frames of 1280x720 (two minutes at 25 fps) or 11600 frames of
// 640x360. Beyond it nothing is written and the second pass decodes again. Memory does not grow
// with the clip: frames stream to and from the file.

constexpr const char kFrameCacheEnv[] = "TESSAVEL_FRAME_CACHE";
constexpr const char kFrameCachePassEnv[] = "TESSAVEL_FRAME_CACHE_PASS";
constexpr uint64_t kFrameCacheCapBytes = uint64_t{4} << 30;
constexpr int kFrameCacheFreeShare = 2;
constexpr size_t kFrameCacheHeaderBytes = 4096;

struct FrameCacheSettings {
    std::string path;
    int pass = 0;  // 1 writes the cache, 2 reads it
    uint64_t capBytes = kFrameCacheCapBytes;
    int freeShare = kFrameCacheFreeShare;
};

// The settings the environment names; none when the variables are absent or make no sense.
std::optional<FrameCacheSettings> FrameCacheFromEnvironment();

// The cache file of a two-pass encode whose statistics go to statsFile: statsFile + ".frames".
std::string FrameCachePathForStats(const std::string& statsFile);

// Sets the two variables from x264's arguments (its options, without the program name):
// "--pass 1" (or -p 1, --pass=1) writes and "--pass 2" or "--pass 3" reads the cache beside the
// "--stats" file (x264's default "x264_2pass.log" when none is named); without --pass both are
// removed, so that a value inherited from elsewhere never applies to a single-pass run.
void ExportFrameCacheEnvironment(const std::vector<std::string>& x264Args);

// File size of a cache of the clip: header and frames (without damage notes).
uint64_t FrameCacheBytes(const VideoInfo& video);

// What a cache must belong to: a SHA-256 over the script's text and folder and the identity of
// the files it opens (path, device, inode, size, modification time). None when one of those
// files cannot be looked at.
using ScriptDigest = std::array<uint8_t, 32>;
std::optional<ScriptDigest> DigestScript(const std::string& dir, const std::string& text,
                                         const std::vector<std::string>& sources);

// The clip with the cache the settings ask for: in pass 1 a clip that also writes the frames it
// serves (and the damage that the script's sources, the files AviSource opened, concealed), in
// pass 2 one that reads them from a valid cache; otherwise clip itself.
ClipPtr WithFrameCache(ClipPtr clip, const ScriptDigest& digest,
                       const std::vector<std::string>& sources, const FrameCacheSettings& settings);

// Collects the files that AviSource opens on this thread while it exists (nested recorders:
// the innermost one collects).
class SourceRecorder {
  public:
    SourceRecorder();
    ~SourceRecorder();
    SourceRecorder(const SourceRecorder&) = delete;
    SourceRecorder& operator=(const SourceRecorder&) = delete;
    const std::vector<std::string>& Paths() const { return paths_; }

  private:
    friend void NoteSource(const std::string& path);
    std::vector<std::string> paths_;
    SourceRecorder* previous_;
};

// Called by AviSource for every file it opens (a video file or another script).
void NoteSource(const std::string& path);

}  // namespace tv::fs
