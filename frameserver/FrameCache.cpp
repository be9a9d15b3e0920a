/*
 * Caches a script's decoded frames between the two passes of an x264 two-pass encode. In pass 1 a
 * CacheWriter writes each frame, in order, after a fixed-size header into a temporary file, then
 * names the file at the end. In pass 2 a CacheReader serves frames from that file, provided its
 * header matches byte for byte the header this script would make. The header carries a SHA-256
 * digest of the script, its folder and the stat data of its sources, so a change to any of them
 * misses the cache. The path and pass come from environment variables set by
 * ExportFrameCacheEnvironment, and source paths are collected through a thread-local
 * SourceRecorder.
 */
#include "frameserver/FrameCache.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "frameserver/Damage.h"
#include "frameserver/Y4m.h"
#include "frameserver/filters/ChildClip.h"
#include "platform/AtomicFile.h"
#include "platform/FileIo.h"

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

namespace tv::fs {

namespace {

// Goes into both the header and the digest, so a cache of another format is never matched.
constexpr uint32_t kFormatVersion = 1;

// The start of a cache file; the rest of its kFrameCacheHeaderBytes are zero, and the frames
// follow, each its three planes row after row without padding.
struct Header {
    char magic[8];
    uint32_t version;
    uint32_t headerBytes;
    uint8_t digest[32];
    int32_t width;
    int32_t height;
    int64_t fpsNum;
    int64_t fpsDen;
    int64_t frameCount;
    int32_t matrix;
    int32_t primaries;
    int32_t transfer;
    int32_t reserved;
    uint64_t frameBytes;
    uint64_t damageBytes;  // the damage notes after the frames
};
// StartReading compares headers with memcmp, so padding bytes could make equal headers differ.
static_assert(sizeof(Header) == 112, "the header has no padding");

// The source damage that the first pass concealed goes after the frames, so that the second
// pass reports it too: for each note its key and its line, each a 32-bit length and the bytes.
constexpr uint64_t kMaxDamageBytes = 1 << 20;

// Keeps only notes whose key is a source path followed by '#'. For source "/v/a.mkv", "/v/a.mkv#0"
// matches but "/v/a.mkv2#0" does not. Lengths are written in host byte order, which is how
// NoteDamage reads them.
std::string DamageNotes(const std::vector<std::string>& sources) {
    std::string out;
    auto add = [&out](const std::string& s) {
        const auto n = static_cast<uint32_t>(s.size());
        out.append(reinterpret_cast<const char*>(&n), sizeof n);
        out += s;
    };
    for (const auto& [key, line] : ConcealedDamageEntries()) {
        // Sources note under their path, '#' and the track.
        bool ours = false;
        for (const std::string& path : sources)
            ours = ours || (key.size() > path.size() && key.compare(0, path.size(), path) == 0 &&
                            key[path.size()] == '#');
        if (ours) {
            add(key);
            add(line);
        }
    }
    return out;
}

// Notes the damage read back from a cache; false when the notes are not well formed.
bool NoteDamage(const std::string& notes) {
    std::vector<std::string> parts;
    for (size_t at = 0; at < notes.size();) {
        uint32_t n = 0;
        if (notes.size() - at < sizeof n)
            return false;
        std::memcpy(&n, notes.data() + at, sizeof n);
        at += sizeof n;
        if (notes.size() - at < n)
            return false;
        parts.push_back(notes.substr(at, n));
        at += n;
    }
    if (parts.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < parts.size(); i += 2)
        NoteConcealedDamage(parts[i], parts[i + 1]);
    return true;
}
static_assert(sizeof(Header) <= kFrameCacheHeaderBytes);

// Planes are stored with no padding. 1920x1080 gives 2073600 + 2*960*540 = 3110400 bytes, and odd
// sizes round the chroma up as Frame does.
uint64_t FrameBytes(const VideoInfo& v) {
    const uint64_t luma = static_cast<uint64_t>(v.width) * static_cast<uint64_t>(v.height);
    const uint64_t chroma =
        static_cast<uint64_t>((v.width + 1) / 2) * static_cast<uint64_t>((v.height + 1) / 2);
    return luma + 2 * chroma;
}

Header MakeHeader(const VideoInfo& v, const ScriptDigest& digest) {
    // Value-initialized, so reserved and damageBytes start at zero; the byte comparison in
    // StartReading depends on that.
    Header h{};
    std::memcpy(h.magic, "TVFRAMES", sizeof h.magic);
    h.version = kFormatVersion;
    h.headerBytes = kFrameCacheHeaderBytes;
    std::memcpy(h.digest, digest.data(), digest.size());
    h.width = v.width;
    h.height = v.height;
    h.fpsNum = v.fpsNum;
    h.fpsDen = v.fpsDen;
    h.frameCount = v.frameCount;
    h.matrix = v.colour.matrix;
    h.primaries = v.colour.primaries;
    h.transfer = v.colour.transfer;
    h.frameBytes = FrameBytes(v);
    return h;
}

// Finds the folder whose filesystem statvfs checks. "a.frames" gives ".", "/a.frames" gives "/",
// and "/x/a.frames" gives "/x".
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Pass 1: serves the child's frames and writes them, in order, to the cache's temporary file;
// renames it to the cache's name after the last frame. A frame asked for out of order (past
// the next one), a frame of another size or a write error drops the cache.
class CacheWriter final : public ChildClip {
  public:
    CacheWriter(ClipPtr child, std::unique_ptr<AtomicFile> file, std::vector<std::string> sources)
        : ChildClip(std::move(child)), file_(std::move(file)), sources_(std::move(sources)) {}

    FramePtr GetFrame(int64_t n) override {
        FramePtr f = child_->GetFrame(n);
        if (file_)
            Keep(n, *f);
        return f;
    }

  private:
    // Frames must arrive exactly in the order 0, 1, 2 and so on. A repeat of a frame already
    // written is ignored. A skipped frame or a size change drops the file, since every later
    // frame's byte offset would be wrong.
    void Keep(int64_t n, const Frame& f) {
        if (n < next_)
            return;  // served again: it is in already
        if (n > next_ || f.width != video_.width || f.height != video_.height) {
            file_.reset();  // the temporary file goes with it
            return;
        }
        // rows_ is reused from frame to frame, so writing a frame does not allocate a new vector.
        rows_.clear();
        AppendPlaneRows(f, &rows_);
        if (!tv::WriteAllV(file_->Fd(), rows_.data(), rows_.size())) {
            file_.reset();
            return;
        }
        // Finish runs right after the last frame. A clip that is never read to its end is never
        // committed.
        if (++next_ == video_.frameCount)
            Finish();
    }

    // Adds the damage notes and gives the file its name.
    void Finish() {
        // The notes go after the frames, and then their size is written into damageBytes, which
        // was zero in the header as first written. Commit runs only when all of this succeeded.
        const std::string notes = DamageNotes(sources_);
        const uint64_t size = notes.size();
        if (size <= kMaxDamageBytes && WriteAll(file_->Fd(), notes.data(), notes.size()) &&
            ::pwrite(file_->Fd(), &size, sizeof size, offsetof(Header, damageBytes)) ==
                static_cast<ssize_t>(sizeof size))
            file_->Commit();  // a failed rename removes the temporary file
        // After this, file_ is null, so later calls only serve the child's frames.
        file_.reset();
    }

    std::unique_ptr<AtomicFile> file_;
    std::vector<std::string> sources_;
    int64_t next_ = 0;
    std::vector<iovec> rows_;
};

// Pass 2: serves the frames from a cache that was found valid; from the first frame it cannot
// read (a file cut short or damaged meanwhile) on, the child's.
class CacheReader final : public ChildClip {
  public:
    CacheReader(ClipPtr child, UniqueFd fd) : ChildClip(std::move(child)), fd_(std::move(fd)) {}

    // Frames sit at fixed offsets: frame 3 of a 1920x1080 clip starts at kFrameCacheHeaderBytes +
    // 3*3110400. One failed read closes the file, so that frame and every later one come from the
    // child.
    FramePtr GetFrame(int64_t n) override {
        if (fd_ && n >= 0 && n < video_.frameCount) {
            uint8_t* planes[3];
            std::shared_ptr<Frame> f = NewFrame(video_.width, video_.height, planes);
            rows_.clear();
            AppendPlaneRows(*f, &rows_);
            const auto offset = static_cast<off_t>(kFrameCacheHeaderBytes +
                                                   static_cast<uint64_t>(n) * FrameBytes(video_));
            if (tv::ReadAllV(fd_.Get(), rows_.data(), rows_.size(), offset))
                return f;
            fd_.Reset();
        }
        return child_->GetFrame(n);
    }

  private:
    UniqueFd fd_;
    std::vector<iovec> rows_;
};

ClipPtr StartWriting(ClipPtr clip, const ScriptDigest& digest,
                     const std::vector<std::string>& sources, const FrameCacheSettings& s) {
    const VideoInfo& v = clip->Video();
    const uint64_t bytes = FrameCacheBytes(v);
    // Zero means an empty clip or a size that would overflow.
    if (bytes == 0 || bytes > s.capBytes)
        return clip;
    struct statvfs fsInfo {};
    if (::statvfs(FolderOf(s.path).c_str(), &fsInfo) != 0)
        return clip;
    const uint64_t freeBytes = static_cast<uint64_t>(fsInfo.f_bavail) * fsInfo.f_frsize;
    // The cache may take at most 1/freeShare of the free space; 100 GB free with freeShare 4
    // allows 25 GB. A freeShare below 1 counts as 1.
    if (bytes > freeBytes / static_cast<uint64_t>(s.freeShare < 1 ? 1 : s.freeShare))
        return clip;
    auto file = std::make_unique<AtomicFile>();
    AtomicFileOptions options;
    options.newMode = 0600;          // decoded pictures of the user's clip
    options.removeOnSignal = false;  // the process's signals are its owner's (x264, the front)
    std::string error;
    if (!file->Create(s.path, &error, options))
        return clip;
    ::fcntl(file->Fd(), F_SETFD, FD_CLOEXEC);  // not for the encoder the front starts
    // The header block is zero past the Header struct, which matches StartReading's comparison and
    // the frame offsets.
    std::vector<char> head(kFrameCacheHeaderBytes, 0);
    const Header h = MakeHeader(v, digest);
    std::memcpy(head.data(), &h, sizeof h);
    if (!WriteAll(file->Fd(), head.data(), head.size()))
        return clip;
    return std::make_shared<CacheWriter>(std::move(clip), std::move(file), sources);
}

ClipPtr StartReading(ClipPtr clip, const ScriptDigest& digest, const FrameCacheSettings& s) {
    UniqueFd fd(::open(s.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return clip;
    struct stat st {};
    const VideoInfo& v = clip->Video();
    const uint64_t frames = FrameCacheBytes(v);
    Header found{};
    if (frames == 0 || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::pread(fd.Get(), &found, sizeof found, 0) != static_cast<ssize_t>(sizeof found))
        return clip;
    // damageBytes is the only field not known in advance, so it is copied from the file; every
    // other field, the digest included, must match.
    Header wanted = MakeHeader(v, digest);
    wanted.damageBytes = found.damageBytes;
    // The file must be exactly the header block, the frames and the notes, so a file cut short is
    // refused before any frame is served.
    if (std::memcmp(&found, &wanted, sizeof found) != 0 || found.damageBytes > kMaxDamageBytes ||
        static_cast<uint64_t>(st.st_size) != frames + found.damageBytes)
        return clip;
    // The notes are noted before the reader is built, so damage concealed in pass 1 is reported in
    // pass 2 as well.
    std::string notes(found.damageBytes, '\0');
    if (::pread(fd.Get(), notes.data(), notes.size(), static_cast<off_t>(frames)) !=
            static_cast<ssize_t>(notes.size()) ||
        !NoteDamage(notes))
        return clip;
    ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::make_shared<CacheReader>(std::move(clip), std::move(fd));
}

// The innermost SourceRecorder of this thread, or null when there is none.
thread_local SourceRecorder* gRecorder = nullptr;

}  // namespace

// Both variables are needed. An empty path, or a pass other than "1" or "2", turns the cache off.
std::optional<FrameCacheSettings> FrameCacheFromEnvironment() {
    const char* path = std::getenv(kFrameCacheEnv);
    const char* pass = std::getenv(kFrameCachePassEnv);
    if (!path || !*path || !pass)
        return std::nullopt;
    FrameCacheSettings s;
    s.path = path;
    if (std::strcmp(pass, "1") == 0)
        s.pass = 1;
    else if (std::strcmp(pass, "2") == 0)
        s.pass = 2;
    else
        return std::nullopt;
    return s;
}

std::string FrameCachePathForStats(const std::string& statsFile) {
    return statsFile + ".frames";
}

// Later arguments win over earlier ones. "--pass 1 --stats run.log" exports run.log.frames with
// pass 1, and "-p2" and "--pass=3" both give pass 2. Without a usable pass both variables are
// removed, so values already in the environment do not carry through.
void ExportFrameCacheEnvironment(const std::vector<std::string>& args) {
    std::string pass;
    std::string stats = "x264_2pass.log";  // x264's own default
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if ((a == "--pass" || a == "-p") && i + 1 < args.size())
            pass = args[++i];
        else if (a.compare(0, 7, "--pass=") == 0)
            pass = a.substr(7);
        else if (a.size() > 2 && a.compare(0, 2, "-p") == 0 && a[2] != '-' &&
                 a.find_first_not_of("0123456789", 2) == std::string::npos)
            pass = a.substr(2);
        else if (a == "--stats" && i + 1 < args.size())
            stats = args[++i];
        else if (a.compare(0, 8, "--stats=") == 0)
            stats = a.substr(8);
    }
    const char* mode = pass == "1" ? "1" : (pass == "2" || pass == "3") ? "2" : nullptr;
    if (!mode || stats.empty()) {
        ::unsetenv(kFrameCacheEnv);
        ::unsetenv(kFrameCachePassEnv);
        return;
    }
    ::setenv(kFrameCacheEnv, FrameCachePathForStats(stats).c_str(), 1);
    ::setenv(kFrameCachePassEnv, mode, 1);
}

uint64_t FrameCacheBytes(const VideoInfo& v) {
    if (v.width <= 0 || v.height <= 0 || v.frameCount <= 0)
        return 0;
    const uint64_t frame = FrameBytes(v);
    const auto frames = static_cast<uint64_t>(v.frameCount);
    // Guards header + frames * frame against wrapping; zero tells callers that no cache is
    // possible.
    if (frames > (UINT64_MAX - kFrameCacheHeaderBytes) / frame)
        return 0;
    return kFrameCacheHeaderBytes + frames * frame;
}

// Each text is hashed after its length, so dir "ab" with text "c" differs from dir "a" with text
// "bc". Each source adds its path, device, inode, size and modification time, so editing or
// replacing a source changes the digest. A source that cannot be stat'd gives no digest.
std::optional<ScriptDigest> DigestScript(const std::string& dir, const std::string& text,
                                         const std::vector<std::string>& sources) {
    struct AVSHA* sha = av_sha_alloc();
    if (!sha)
        return std::nullopt;
    std::unique_ptr<AVSHA, void (*)(AVSHA*)> owner(sha, [](AVSHA* p) { av_free(p); });
    av_sha_init(sha, 256);
    auto add = [sha](const void* data, size_t size) {
        av_sha_update(sha, static_cast<const uint8_t*>(data), size);
    };
    auto addNumber = [&](uint64_t n) { add(&n, sizeof n); };
    auto addText = [&](const std::string& s) {
        addNumber(s.size());
        add(s.data(), s.size());
    };
    // The label and the format version open the hashed data, so another format version gives
    // another digest.
    add("tessavel frame cache", 20);
    addNumber(kFormatVersion);
    addText(dir);
    addText(text);
    for (const std::string& path : sources) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return std::nullopt;
        addText(path);
        addNumber(st.st_dev);
        addNumber(st.st_ino);
        addNumber(static_cast<uint64_t>(st.st_size));
        addNumber(static_cast<uint64_t>(st.st_mtim.tv_sec));
        addNumber(static_cast<uint64_t>(st.st_mtim.tv_nsec));
    }
    ScriptDigest digest{};
    av_sha_final(sha, digest.data());
    return digest;
}

// An empty path or an unknown pass returns the clip unchanged, as does every failure inside
// StartWriting and StartReading.
ClipPtr WithFrameCache(ClipPtr clip, const ScriptDigest& digest,
                       const std::vector<std::string>& sources,
                       const FrameCacheSettings& settings) {
    if (settings.path.empty())
        return clip;
    if (settings.pass == 1)
        return StartWriting(std::move(clip), digest, sources, settings);
    if (settings.pass == 2)
        return StartReading(std::move(clip), digest, settings);
    return clip;
}

// Recorders nest per thread: this one receives NoteSource calls until it is destroyed, and then
// the one it replaced receives them again.
SourceRecorder::SourceRecorder() : previous_(gRecorder) {
    gRecorder = this;
}

SourceRecorder::~SourceRecorder() {
    gRecorder = previous_;
}

// Outside any recorder the path is dropped.
void NoteSource(const std::string& path) {
    if (gRecorder)
        gRecorder->paths_.push_back(path);
}

}  // namespace tv::fs
