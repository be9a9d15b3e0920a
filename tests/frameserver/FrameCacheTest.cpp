/*
 * Tests the frame cache that a first x264 pass writes and a second pass reads instead of running
 * the script again. The fixture builds a 20-frame clip, an inner script that opens it and an outer
 * script that resizes and crops, then loads the outer one with cache settings for a chosen pass.
 * Poison fills a cache's frames with 'Z' so a later read shows whether pictures came from the
 * file. The tests cover a full write and read, changes that must make a cache be ignored, a cache
 * shrinking mid-read, the size budget, and incomplete first passes. They also cover how x264's
 * arguments name the cache through the environment, and real x264 runs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "frameserver/FrameCache.h"
#include "frameserver/Script.h"
#include "job/WorkFiles.h"
#include "platform/ToolPaths.h"
#include "tests/frameserver/FrameTestSupport.h"
#include "tests/support/TestSupport.h"

namespace tv::test {
namespace {

namespace stdfs = std::filesystem;

constexpr int kFrames = 20;
// 100x76 cropped by 2 left, 2 top, 4 right and 2 bottom gives 94x72. A 4:2:0 frame holds 94*72
// luma bytes plus half that again for chroma: 10152 bytes.
constexpr size_t kFrameBytes = 94 * 72 * 3 / 2;  // what the script serves: 94x72

// Every frame of a clip, as its rows.
std::vector<std::string> Frames(fs::Clip& clip, int64_t count = -1) {
    std::vector<std::string> out;
    // A negative count means every frame the clip reports.
    if (count < 0)
        count = clip.Video().frameCount;
    for (int64_t n = 0; n < count; ++n)
        out.push_back(Rows(*clip.GetFrame(n)));
    return out;
}

// Hidden temporaries (".NAME.part-XXXXXX.EXT") in dir.
int Temporaries(const std::string& dir) {
    int n = 0;
    for (const auto& e : stdfs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        n += name[0] == '.' && name.find(".part-") != std::string::npos;
    }
    return n;
}

// Overwrites every frame of a cache file of the fixture's script with 0x5A bytes, keeping its
// size, header and damage notes: a pass that served these would show it.
void Poison(const std::string& cache) {
    const int fd = ::open(cache.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // 'Z' is the byte 0x5A, the flat grey the x264 tests look for.
    const std::string junk(kFrames * kFrameBytes, 'Z');
    // Writing starts right after the header, so only frame bytes change and the header still
    // matches.
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), fs::kFrameCacheHeaderBytes),
              static_cast<ssize_t>(junk.size()));
    ::close(fd);
}

// A script that opens another script that opens the clip, resizes and crops: the cache holds
// what the outer script serves.
class FrameCacheTest : public ::testing::Test {
  public:  // the cases of a table change the fixture
    void SetUp() override {
        // Table tests call SetUp again, so it rebuilds clip and scripts by replacing the files.
        ASSERT_TRUE(MakeClip(dir_ / "clip.avi", Spec("testsrc2")));
        WriteFile(dir_ / "inner.avs", "AviSource(\"clip.avi\")\r\n");
        WriteFile(script_,
                  "v = AviSource(\"inner.avs\")\r\nv = v.Spline64Resize(100,76)\r\n"
                  "v.Crop(2,2,-4,-2)\r\n");
        // This is the name the environment test derives from x264's --stats stats.log, so the
        // fixture and real x264 runs use the same file.
        settings_.path = dir_ / "stats.log.frames";
    }
    static ClipSpec Spec(const std::string& picture) {
        ClipSpec spec{160, 120, "25", kFrames, 0};
        spec.picture = picture;
        return spec;
    }
    fs::ClipPtr Load(int pass) {
        fs::FrameCacheSettings s = settings_;
        s.pass = pass;
        return fs::LoadScript(script_, s);
    }
    // Loading with std::nullopt uses no cache, which gives the reference frames.
    std::vector<std::string> Uncached() { return Frames(*fs::LoadScript(script_, std::nullopt)); }
    // A first pass over every frame.
    void WriteCache() {
        fs::ClipPtr clip = Load(1);
        Frames(*clip);
    }

    OddTempDir dir_;
    std::string script_ = dir_ / "Vid.avs";
    fs::FrameCacheSettings settings_;
};

TEST_F(FrameCacheTest, TheSecondPassServesTheFramesTheFirstKept) {
    const std::vector<std::string> expected = Uncached();
    {
        fs::ClipPtr first = Load(1);
        EXPECT_EQ(Frames(*first), expected);
        // Whole from the last frame on, without waiting for the clip to go.
        EXPECT_EQ(stdfs::file_size(settings_.path), fs::FrameCacheBytes(first->Video()));
        // Header plus frames: 4096 + 20 * 10152 = 207136 bytes.
        EXPECT_EQ(stdfs::file_size(settings_.path), 4096u + kFrames * kFrameBytes);
    }
    // No temporary is left, and the finished cache has no read permission for others.
    EXPECT_EQ(Temporaries(dir_.Path()), 0);
    EXPECT_EQ(stdfs::status(settings_.path).permissions() & stdfs::perms::others_read,
              stdfs::perms::none);
    fs::ClipPtr second = Load(2);
    EXPECT_EQ(Frames(*second), expected);
    // And they come from the file, not from the source.
    Poison(settings_.path);
    // After poisoning, a fresh pass-2 load returns 'Z' rows, which shows the frames come from the
    // file.
    EXPECT_EQ(Rows(*Load(2)->GetFrame(7)), std::string(expected[7].size(), 'Z'));
}

TEST_F(FrameCacheTest, ACacheOfAnotherScriptOrSourceOrCutShortIsIgnored) {
    struct Case {
        const char* what;
        std::function<void(FrameCacheTest&)> change;
    };
    const Case cases[] = {
        {"the script's text",
         [](FrameCacheTest& t) { WriteFile(t.script_, ReadFile(t.script_) + "# x\r\n"); }},
        {"the inner script",
         [](FrameCacheTest& t) {
             WriteFile(t.dir_ / "inner.avs", "AviSource(\"clip.avi\") # \r\n");
         }},
        {"the source's time",
         [](FrameCacheTest& t) {
             // Sets both access and modification time to 1000000000 seconds after the epoch.
             const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, (t.dir_ / "clip.avi").c_str(), times, 0), 0);
         }},
        {"the source itself",
         [](FrameCacheTest& t) { MakeClip(t.dir_ / "clip.avi", Spec("smptebars")); }},
        {"the cache cut by a byte",
         [](FrameCacheTest& t) {
             stdfs::resize_file(t.settings_.path, stdfs::file_size(t.settings_.path) - 1);
         }},
        {"the cache cut to its header",
         [](FrameCacheTest& t) {
             stdfs::resize_file(t.settings_.path, fs::kFrameCacheHeaderBytes);
         }},
        {"damage notes that do not read",
         [](FrameCacheTest& t) {
             const int fd = ::open(t.settings_.path.c_str(), O_WRONLY);
             const uint64_t size = 8;
             const auto end = static_cast<off_t>(stdfs::file_size(t.settings_.path));
             // Eight junk bytes go past the end, and the header is told to expect eight bytes of
             // damage notes.
             ASSERT_EQ(::pwrite(fd, "ZZZZZZZZ", 8, end), 8);
             ASSERT_EQ(::pwrite(fd, &size, sizeof size, 104), 8);  // the header's damage size
             ::close(fd);
         }},
        {"the cache's header",
         [](FrameCacheTest& t) {
             const int fd = ::open(t.settings_.path.c_str(), O_WRONLY);
             ASSERT_EQ(::pwrite(fd, "Q", 1, 20), 1);  // a byte of the digest
             ::close(fd);
         }},
    };
    // Each case rebuilds the fixture, writes and poisons a fresh cache, then makes its change.
    // Pass 2 must then give the script's true frames; a cache used despite the change would give
    // 'Z's.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        WriteCache();
        Poison(settings_.path);
        c.change(*this);
        EXPECT_EQ(Frames(*Load(2)), Uncached());
    }
}

TEST_F(FrameCacheTest, ACacheCutShortWhileBeingReadGivesWayToTheSource) {
    const std::vector<std::string> expected = Uncached();
    WriteCache();
    fs::ClipPtr second = Load(2);  // found whole
    // The file is cut after the load found it whole, so frames beyond the cut must come from the
    // source instead.
    stdfs::resize_file(settings_.path, stdfs::file_size(settings_.path) / 2);
    EXPECT_EQ(Frames(*second), expected);
}

TEST_F(FrameCacheTest, BeyondTheBudgetNothingIsWritten) {
    const std::vector<std::string> expected = Uncached();
    // The size a complete cache for this script takes.
    const uint64_t bytes = fs::FrameCacheBytes(fs::LoadScript(script_, std::nullopt)->Video());
    struct Case {
        const char* what;
        uint64_t cap;
        int freeShare;
        bool written;
    };
    // One byte of cap below the cache size writes nothing, and a cap equal to it writes. A
    // freeShare of INT_MAX with that cap is expected to write nothing.
    const Case cases[] = {
        {"a byte over the cap", bytes - 1, 2, false},
        {"exactly the cap", bytes, 2, true},
        {"more than the share of the free space", bytes, INT_MAX, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stdfs::remove(settings_.path);
        settings_.capBytes = c.cap;
        settings_.freeShare = c.freeShare;
        {
            fs::ClipPtr clip = Load(1);
            EXPECT_EQ(Frames(*clip), expected);
        }
        EXPECT_EQ(stdfs::exists(settings_.path), c.written);
        EXPECT_EQ(Temporaries(dir_.Path()), 0);
        // Whether or not a cache was written, pass 2 must give the right frames.
        EXPECT_EQ(Frames(*Load(2)), expected);
    }
}

TEST_F(FrameCacheTest, AFirstPassThatServesNotEveryFrameInOrderLeavesNothing) {
    struct Case {
        const char* what;
        std::vector<int64_t> order;
    };
    std::vector<int64_t> skipping;
    for (int64_t n = 0; n < kFrames; ++n)
        skipping.push_back(n == 5 ? 6 : n);  // 6 before 5: x264 never asks so
    const Case cases[] = {{"stopped half way", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
                          {"a frame left out", skipping}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            fs::ClipPtr clip = Load(1);
            for (int64_t n : c.order)
                clip->GetFrame(n);
            // While the clip lives, an incomplete first pass keeps one temporary.
            EXPECT_EQ(Temporaries(dir_.Path()), c.order.size() == kFrames ? 0 : 1);
        }
        // Once the clip goes, neither the temporary nor a cache is left.
        EXPECT_FALSE(stdfs::exists(settings_.path));
        EXPECT_EQ(Temporaries(dir_.Path()), 0);
    }
    // A frame served again is no gap.
    {
        fs::ClipPtr clip = Load(1);
        for (int64_t n = 0; n < kFrames; ++n) {
            clip->GetFrame(n);
            // n/2 never runs ahead of n, so each request is a frame already served or the next
            // one, and the cache is still written.
            clip->GetFrame(n / 2);
        }
    }
    EXPECT_TRUE(stdfs::exists(settings_.path));
}

TEST(FrameCacheEnvironmentTest, X264sPassAndStatsNameTheCache) {
    struct Case {
        std::vector<std::string> args;
        const char* path;  // nullptr: no variables
        const char* pass;
    };
    // "-p 3" gives pass "2", and "-p1" without --stats names x264_2pass.log.frames. With no pass,
    // with pass 4, or with neither pass nor stats, both variables are removed.
    const Case cases[] = {
        {{"--stats", "/w/stats.log", "--pass", "1", "-o", "v.264", "Vid.avs"},
         "/w/stats.log.frames",
         "1"},
        {{"--pass=2", "--stats=/w/s.log", "Vid.avs"}, "/w/s.log.frames", "2"},
        {{"-p", "3", "--stats", "a b.log", "Vid.avs"}, "a b.log.frames", "2"},
        {{"-p1", "Vid.avs"}, "x264_2pass.log.frames", "1"},
        {{"--stats", "/w/stats.log", "-o", "v.264", "Vid.avs"}, nullptr, nullptr},
        {{"--pass", "4", "--stats", "/w/stats.log", "Vid.avs"}, nullptr, nullptr},
        {{"--frames", "1", "-o", "raw.264", "Vid.avs"}, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ::setenv(fs::kFrameCacheEnv, "/inherited", 1);
        ::setenv(fs::kFrameCachePassEnv, "2", 1);
        // Inherited values are set first, so each case shows that Export replaces or removes them.
        fs::ExportFrameCacheEnvironment(c.args);
        const char* path = std::getenv(fs::kFrameCacheEnv);
        const char* pass = std::getenv(fs::kFrameCachePassEnv);
        if (c.path) {
            ASSERT_TRUE(path && pass);
            EXPECT_STREQ(path, c.path);
            EXPECT_STREQ(pass, c.pass);
            ASSERT_TRUE(fs::FrameCacheFromEnvironment().has_value());
            EXPECT_EQ(fs::FrameCacheFromEnvironment()->path, c.path);
        } else {
            EXPECT_EQ(path, nullptr);
            EXPECT_EQ(pass, nullptr);
            EXPECT_FALSE(fs::FrameCacheFromEnvironment().has_value());
        }
    }
    ::unsetenv(fs::kFrameCacheEnv);
    ::unsetenv(fs::kFrameCachePassEnv);
}

TEST(FrameCacheEnvironmentTest, TheJobRemovesTheCacheThatX264Names) {
    const ToolPaths paths = ToolPaths::WithWorkDir("/e/", "Tessavel", "/e/tools/temp/");
    // The job's cache work file must be the name derived from the job's stats file.
    EXPECT_EQ(fs::FrameCachePathForStats(paths.statsFile), FrameCacheWorkFile(paths));
}

// The real encoder: pass 2 from the cache gives the stream pass 2 gives from the source.
class X264FrameCacheTest : public FrameCacheTest {
  protected:
    RunOutput X264(int pass, const std::string& out) {
        // Both passes use the same stats file, so pass 1 writes settings_.path.
        return RunCaptured({ToolsDir() + "x264", "--preset", "veryfast", "--bitrate", "300",
                            "--stats", dir_ / "stats.log", "--pass", std::to_string(pass), "-o",
                            out, script_});
    }
};

TEST_F(X264FrameCacheTest, TwoPassesWithTheCacheGiveTheSameStream) {
    RunOutput r = X264(1, dir_ / "pass1.264");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ASSERT_TRUE(Exists(settings_.path));
    r = X264(2, dir_ / "cached.264");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // With the cache removed, this pass 2 reads the source, and its stream must match the cached
    // one byte for byte.
    stdfs::remove(settings_.path);
    r = X264(2, dir_ / "decoded.264");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(ReadFile(dir_ / "cached.264"), ReadFile(dir_ / "decoded.264"));
    std::string probe;
    RunTool({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
             "stream=width,height,nb_read_frames", "-of", "csv=p=0", dir_ / "cached.264"},
            &probe);
    // 94x72 pictures and all 20 frames.
    EXPECT_EQ(probe, "94,72,20\n");
    EXPECT_EQ(Temporaries(dir_.Path()), 0);
}

TEST_F(X264FrameCacheTest, TheSecondPassReportsTheDamageTheFirstConcealed) {
    // Called with no chunks, it returns a count, which picks the middle picture to damage.
    const int pictures = DamageAviChunks(dir_ / "clip.avi", "dc", {});
    DamageAviChunks(dir_ / "clip.avi", "dc", {pictures / 2});
    const std::string warning =
        "avs [warning]: \"" + (dir_ / "clip.avi") + "\": 1 of 20 video frames";
    RunOutput r = X264(1, dir_ / "pass1.264");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find(warning), std::string::npos) << r.output;
    ASSERT_TRUE(Exists(settings_.path));
    Poison(settings_.path);  // so that the pictures show where they came from
    r = X264(2, dir_ / "cached.264");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Pass 2 reads the poisoned cache yet repeats the warning, which the cache keeps in its damage
    // notes.
    EXPECT_NE(r.output.find(warning), std::string::npos) << r.output;
    ASSERT_EQ(RunTool({"ffmpeg", "-v", "error", "-i", dir_ / "cached.264", "-frames:v", "1", "-f",
                       "rawvideo", "-pix_fmt", "gray", "-y", dir_ / "first.y"}),
              0);
    const std::string luma = ReadFile(dir_ / "first.y");
    ASSERT_EQ(luma.size(), 94u * 72);
    // The poison's flat grey (0x5A), give or take what the encoder makes of it.
    for (unsigned char y : luma)
        ASSERT_NEAR(y, 0x5A, 4);
}

TEST_F(X264FrameCacheTest, ASinglePassRunIgnoresACacheNamedByItsEnvironment) {
    WriteCache();
    Poison(settings_.path);
    ::setenv(fs::kFrameCacheEnv, settings_.path.c_str(), 1);
    ::setenv(fs::kFrameCachePassEnv, "2", 1);
    // With no --pass, the cache named by the environment must go unused even though pass 2 is set.
    const RunOutput r = RunCaptured({ToolsDir() + "x264", "--preset", "veryfast", "--qp", "20",
                                     "-o", dir_ / "single.264", script_});
    ::unsetenv(fs::kFrameCacheEnv);
    ::unsetenv(fs::kFrameCachePassEnv);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ASSERT_EQ(RunTool({"ffmpeg", "-v", "error", "-i", dir_ / "single.264", "-f", "rawvideo",
                       "-pix_fmt", "yuv420p", "-y", dir_ / "single.yuv"}),
              0);
    // A poisoned picture would be one flat grey.
    const std::string yuv = ReadFile(dir_ / "single.yuv");
    EXPECT_EQ(yuv.size(), kFrames * kFrameBytes);
    // A picture from the source has more than one luma value in its first plane.
    EXPECT_NE(yuv.substr(0, 94 * 72).find_first_not_of(yuv[0]), std::string::npos);
}

}  // namespace
}  // namespace tv::test
