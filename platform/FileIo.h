#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace tv {

// An owned file descriptor: closed when the object goes away.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    explicit operator bool() const { return Valid(); }
    // Gives up ownership without closing.
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (if any) and takes fd.
    void Reset(int fd = -1);
    // Closes the descriptor; false (errno set) when close reports an error, e.g. a failed
    // delayed write. Closing nothing succeeds.
    bool Close();

  private:
    int fd_ = -1;
};

// Writes all size bytes, resuming after partial writes and interruptions. False (errno set) on
// an error. Async-signal-safe: usable between fork and exec.
bool WriteAll(int fd, const void* data, size_t size);

// Reads until size bytes are in or the end of the input: the count read, or -1 (errno set) on
// an error. Interruptions are resumed.
ssize_t ReadFull(int fd, void* data, size_t size);

// One read(2), repeated when interrupted by a signal: the count read, 0 at the end, -1 on error.
ssize_t ReadSome(int fd, void* data, size_t size);

// Writes all the pieces in order (IOV_MAX at a time, resuming after a partial write); false
// (errno set) on a write error. The list is used up on the way.
bool WriteAllV(int fd, iovec* iov, size_t count);
// Reads the pieces in order from offset on (preadv); false on an error or a short file. The
// list is used up on the way.
bool ReadAllV(int fd, iovec* iov, size_t count, off_t offset);

}  // namespace tv
