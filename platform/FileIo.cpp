/*
 * Wraps POSIX descriptors. UniqueFd owns one descriptor and closes it on Reset, Close or
 * destruction. The read and write helpers repeat calls interrupted by a signal (EINTR) until the
 * request is complete. WriteAllV and ReadAllV pass their piece lists to AllPieces, which trims the
 * list after each partial transfer.
 */
#include "platform/FileIo.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>

namespace tv {

void UniqueFd::Reset(int fd) {
    // Resetting to the descriptor already held does not close it.
    if (fd_ >= 0 && fd_ != fd)
        ::close(fd_);
    fd_ = fd;
}

bool UniqueFd::Close() {
    if (fd_ < 0)
        return true;
    // The descriptor is released first, so the object holds nothing even when close fails.
    const int fd = Release();
    return ::close(fd) == 0;
}

bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // Without this, a write that returns 0 for a nonzero size would loop forever; it is
        // reported as EIO.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t ReadSome(int fd, void* data, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

ssize_t ReadFull(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ReadSome(fd, p + done, size - done);
        if (n < 0)
            return -1;
        // End of input returns the short count: 10 bytes asked from a 4-byte file gives 4.
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

namespace {

// Runs one vectored call (given the pieces, at most IOV_MAX of them) until every piece is
// done: after a partial call the list starts at the first piece not yet done.
template <typename Call>
bool AllPieces(iovec* iov, size_t count, Call call) {
    while (count > 0) {
        // At most IOV_MAX pieces go in one call; the rest go in later rounds.
        const ssize_t n = call(iov, static_cast<int>(std::min<size_t>(count, IOV_MAX)));
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 means no progress (end of file for preadv), so a short file gives false.
        if (n <= 0)
            return false;
        auto done = static_cast<size_t>(n);
        // Example: pieces of 4 and 6 bytes with 7 done. The first piece is dropped, leaving 3
        // done, and the second then starts 3 bytes in with 3 left.
        while (count > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --count;
        }
        if (done > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
    return true;
}

}  // namespace

bool WriteAllV(int fd, iovec* iov, size_t count) {
    return AllPieces(iov, count, [fd](const iovec* v, int n) { return ::writev(fd, v, n); });
}

bool ReadAllV(int fd, iovec* iov, size_t count, off_t offset) {
    // offset is captured by reference, so each call continues where the previous one ended.
    return AllPieces(iov, count, [fd, &offset](const iovec* v, int n) {
        const ssize_t got = ::preadv(fd, v, n, offset);
        if (got > 0)
            offset += got;
        return got;
    });
}

}  // namespace tv
