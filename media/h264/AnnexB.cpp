/*
 * Keeps one byte buffer of the file, read a chunk at a time, with pos_ at the first byte not yet
 * returned. The first Next checks that the data opens with at least two zeros and a 01. Each call
 * then scans for the following 00 00 01, reading further chunks until one appears or the file
 * ends, and returns the bytes between. Open must succeed before Next.
 */
#include "media/h264/AnnexB.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace tv::h264 {

namespace {

constexpr size_t kReadChunk = 1 << 20;

}  // namespace

AnnexBReader::~AnnexBReader() {
    if (file_) {
        std::fclose(file_);
    }
}

bool AnnexBReader::Open(const std::string& path, std::string* error) {
    path_ = path;
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool AnnexBReader::Next(std::vector<uint8_t>* nal, bool* end, std::string* error) {
    *end = false;
    auto fill = [&]() {
        if (eof_) {
            return false;
        }
        // Consumed bytes are erased only once they fill at least half the buffer, which keeps
        // erases rare.
        if (pos_ > 0 && pos_ >= buf_.size() / 2) {
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
            pos_ = 0;
        }
        size_t old = buf_.size();
        buf_.resize(old + kReadChunk);
        size_t got = std::fread(buf_.data() + old, 1, kReadChunk, file_);
        buf_.resize(old + got);
        // A short read stops all further reading; whether it came from an error is checked with
        // ferror after the scan.
        if (got < kReadChunk) {
            eof_ = true;
        }
        return got > 0;
    };
    // Finds "00 00 01" at or after from; returns the offset of the 01 byte or npos.
    auto findStart = [&](size_t from) -> size_t {
        const uint8_t* b = buf_.data();
        size_t n = buf_.size();
        // Starting at index 2 keeps b[k - 2] inside the buffer.
        size_t i = std::max<size_t>(from, 2);
        while (i < n) {
            const void* hit = std::memchr(b + i, 1, n - i);
            if (!hit) {
                return std::string::npos;
            }
            size_t k = static_cast<const uint8_t*>(hit) - b;
            if (b[k - 1] == 0 && b[k - 2] == 0) {
                return k;
            }
            i = k + 1;
        }
        return std::string::npos;
    };

    if (!started_) {
        // The stream must open with a start code, after at most some zero bytes.
        while (buf_.size() - pos_ < 4 && fill()) {
        }
        size_t i = pos_;
        while (i < buf_.size() && buf_[i] == 0) {
            ++i;
        }
        if (i >= buf_.size() && buf_.size() == 0) {
            *error = path_ + " is empty";
            return false;
        }
        // The stream needs at least two zero bytes before its first 01; e.g. 00 00 00 01 gives i =
        // 3 and pos_ = 4.
        if (i < 2 || i >= buf_.size() || buf_[i] != 1) {
            *error = path_ + " is not a raw H.264 (Annex B) stream";
            return false;
        }
        pos_ = i + 1;
        started_ = true;
    }
    size_t scanFrom = pos_;
    size_t next;
    for (;;) {
        next = findStart(scanFrom);
        if (next != std::string::npos) {
            break;
        }
        // A start code may straddle the buffer's end, so the rescan begins two bytes before that
        // end. The offset is measured from pos_ because fill may shift the buffer: e.g. size 100
        // and pos_ 60 give offset 38, which is the old byte 98 after the shift.
        size_t scanned = buf_.size() > pos_ + 2 ? buf_.size() - 2 : pos_;
        size_t offset = scanned - pos_;
        if (!fill()) {
            break;
        }
        scanFrom = pos_ + offset;
    }
    if (std::ferror(file_)) {
        *error = "cannot read " + path_ + ": " + std::strerror(errno);
        return false;
    }
    size_t endOfNal = next == std::string::npos ? buf_.size() : next - 2;
    if (pos_ >= buf_.size()) {
        *end = true;
        return true;
    }
    size_t last = endOfNal;
    // Trailing zeros are trimmed, including the extra zero of a four-byte start code.
    while (last > pos_ && buf_[last - 1] == 0) {
        --last;
    }
    nal->assign(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                buf_.begin() + static_cast<std::ptrdiff_t>(last));
    pos_ = next == std::string::npos ? buf_.size() : next + 1;
    return true;
}

}  // namespace tv::h264
