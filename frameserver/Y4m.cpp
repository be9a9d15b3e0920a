#include "frameserver/Y4m.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

namespace tv::fs {

std::string Y4mHeader(const VideoInfo& v) {
    return "YUV4MPEG2 W" + std::to_string(v.width) + " H" + std::to_string(v.height) + " F" +
           std::to_string(v.fpsNum) + ":" + std::to_string(v.fpsDen) + " Ip A0:0 C420mpeg2\n";
}

bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteY4mFrame(int fd, const Frame& f, std::vector<uint8_t>* scratch) {
    static const char kMarker[] = "FRAME\n";
    size_t total = sizeof kMarker - 1;
    for (int p = 0; p < 3; ++p)
        total += static_cast<size_t>(f.PlaneWidth(p)) * f.PlaneHeight(p);
    scratch->resize(total);
    uint8_t* out = scratch->data();
    std::memcpy(out, kMarker, sizeof kMarker - 1);
    out += sizeof kMarker - 1;
    for (int p = 0; p < 3; ++p) {
        const size_t w = f.PlaneWidth(p);
        for (int y = 0; y < f.PlaneHeight(p); ++y, out += w)
            std::memcpy(out, f.data[p] + static_cast<ptrdiff_t>(y) * f.stride[p], w);
    }
    return WriteAll(fd, scratch->data(), total);
}

}  // namespace tv::fs
