#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "frameserver/Script.h"
#include "frameserver/Serve.h"
#include "frameserver/Y4m.h"
#include "platform/FileIo.h"
#include "tests/frameserver/FrameTestSupport.h"
#include "tests/support/TestSupport.h"

namespace tv::test {
namespace {

// A resized clip whose rows are narrower than their stride (212 of 256 bytes), so that the
// writer gathers them row by row.
class ServeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MakeClip(dir_ / "clip.avi", ClipSpec{320, 240, "25", 12, 0});
        WriteFile(dir_ / "Vid.avs",
                  "AviSource(\"" + (dir_ / "clip.avi") + "\")\nSpline64Resize(212,120)\n");
    }
    std::string Expected(int64_t frames) {
        fs::ClipPtr clip = fs::LoadScript(dir_ / "Vid.avs");
        std::string out = fs::Y4mHeader(clip->Video());
        for (int64_t n = 0; n < frames; ++n)
            out += "FRAME\n" + Rows(*clip->GetFrame(n));
        return out;
    }
    OddTempDir dir_;
};

void Nothing(int) {}

// Signals that cut the writer's system calls short (no SA_RESTART) while the reader takes the
// stream in small pieces: every byte still arrives once and in order.
TEST_F(ServeTest, APipeGetsTheWholeStreamEvenWhenWritesAreCutShort) {
    struct sigaction sa = {}, old = {};
    sa.sa_handler = Nothing;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    fs::ClipPtr clip = fs::LoadScript(dir_ / "Vid.avs");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<int> result{-1};
    std::thread server([&] {
        try {
            result = static_cast<int>(fs::ServeY4m(*clip, 12, fds[1]));
        } catch (...) {
            result = -2;
        }
        close(fds[1]);
    });
    std::string got;
    char buf[3000];
    for (int i = 0;; ++i) {
        const ssize_t n = ReadSome(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
        if (result < 0)
            pthread_kill(server.native_handle(), SIGUSR1);
        if (i % 16 == 0)
            usleep(200);
    }
    server.join();
    close(fds[0]);
    sigaction(SIGUSR1, &old, nullptr);

    EXPECT_EQ(result, static_cast<int>(fs::ServeResult::kDone));
    const std::string want = Expected(12);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

TEST_F(ServeTest, AReaderThatLeavesEndsTheStream) {
    struct sigaction sa = {}, old = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &sa, &old), 0);
    fs::ClipPtr clip = fs::LoadScript(dir_ / "Vid.avs");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_EQ(fs::ServeY4m(*clip, 12, fds[1]), fs::ServeResult::kReaderGone);
    close(fds[1]);
    sigaction(SIGPIPE, &old, nullptr);
}

// Frames the caller still holds keep their pictures while later frames are made (picture
// buffers are reused only once no frame refers to them).
TEST_F(ServeTest, FramesKeptByTheCallerStayIntact) {
    fs::ClipPtr clip = fs::LoadScript(dir_ / "Vid.avs");
    std::vector<fs::FramePtr> kept;
    std::vector<std::string> atOnce;
    for (int n = 0; n < 12; ++n) {
        kept.push_back(clip->GetFrame(n));
        atOnce.push_back(Rows(*kept.back()));
        if (n % 3 == 2)
            kept[n - 1].reset();  // some go back early, to be reused
    }
    EXPECT_NE(atOnce[0], atOnce[1]);
    for (int n = 0; n < 12; ++n) {
        if (kept[n]) {
            EXPECT_EQ(Rows(*kept[n]), atOnce[n]) << "frame " << n;
        }
    }
}

}  // namespace
}  // namespace tv::test
