/*
 * Tests the file I/O helpers over pipes. A writer thread and a reader move more data than a pipe
 * holds, so WriteAll and ReadFull must loop over partial transfers. Errors come back as false or
 * -1 with errno set. UniqueFd closes once, moves ownership and can release its descriptor.
 */
#include "platform/FileIo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace tv {
namespace {

// Far more than a pipe holds, so that writes are partial and reads come in pieces.
std::string Pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

TEST(FileIoTest, WriteAllAndReadFullMoveEveryByteThroughAPipe) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    const std::string sent = Pattern(3 << 20);
    bool wrote = false;
    // The writer needs its own thread, since it blocks once the pipe is full. Closing the write
    // end gives the reader end of file.
    std::thread writer([&] {
        wrote = WriteAll(writeEnd.Get(), sent.data(), sent.size());
        writeEnd.Reset();
    });
    // The 100 extra bytes show that ReadFull returns a short count at end of file rather than
    // waiting.
    std::string got(sent.size() + 100, '\0');
    const ssize_t n = ReadFull(readEnd.Get(), got.data(), got.size());
    writer.join();
    EXPECT_TRUE(wrote);
    ASSERT_EQ(n, static_cast<ssize_t>(sent.size()));  // stops at the end of the input
    got.resize(static_cast<size_t>(n));
    EXPECT_TRUE(got == sent);
    char c;
    EXPECT_EQ(ReadSome(readEnd.Get(), &c, 1), 0);
}

TEST(FileIoTest, ErrorsComeBackWithErrno) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    readEnd.Reset();
    // Without this, writing to a pipe with no reader would kill the test process instead of
    // failing with EPIPE.
    signal(SIGPIPE, SIG_IGN);
    errno = 0;
    EXPECT_FALSE(WriteAll(writeEnd.Get(), "x", 1));
    EXPECT_EQ(errno, EPIPE);
    char c;
    EXPECT_EQ(ReadFull(writeEnd.Get(), &c, 1), -1);  // the write end cannot be read
    EXPECT_EQ(errno, EBADF);
}

TEST(FileIoTest, UniqueFdClosesOnceAndHandsOver) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), fds[0]);
    EXPECT_TRUE(b.Close());
    EXPECT_FALSE(b.Valid());
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);  // closed
    {
        UniqueFd w(fds[1]);
        // Release gives up ownership, so leaving the scope does not close the descriptor.
        const int raw = w.Release();
        EXPECT_EQ(raw, fds[1]);
    }
    EXPECT_NE(fcntl(fds[1], F_GETFD), -1);  // released, not closed
    close(fds[1]);
}

}  // namespace
}  // namespace tv
