/*
 * Writes YUV4MPEG2 streams of 4:2:0 pictures: a text header, then for each frame a "FRAME" marker
 * and the three planes. These are gathered as iovecs for one vectored write.
 */
#include "frameserver/Y4m.h"

#include <errno.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/FileIo.h"

namespace tv::fs {

std::string Y4mHeader(const VideoInfo& v) {
    return "YUV4MPEG2 W" + std::to_string(v.width) + " H" + std::to_string(v.height) + " F" +
           std::to_string(v.fpsNum) + ":" + std::to_string(v.fpsDen) + " Ip A0:0 C420mpeg2\n";
}

size_t Y4mFrameSize(const VideoInfo& v) {
    const size_t luma = static_cast<size_t>(v.width) * v.height;
    // Chroma planes are half size rounded up: a 5×3 picture has 3×2 chroma, and a 4×2 picture
    // gives 6 + 8 + 2·2 = 18 bytes.
    const size_t chroma = static_cast<size_t>((v.width + 1) / 2) * ((v.height + 1) / 2);
    return sizeof "FRAME\n" - 1 + luma + 2 * chroma;
}

void AppendPlaneRows(const Frame& f, std::vector<iovec>* rows) {
    for (int p = 0; p < 3; ++p) {
        const size_t w = f.PlaneWidth(p);
        const int h = f.PlaneHeight(p);
        auto* row = const_cast<uint8_t*>(f.data[p]);
        // Rows with no padding between them form one block and take a single iovec instead of h.
        if (static_cast<size_t>(f.stride[p]) == w) {
            rows->push_back({row, w * h});  // rows that follow each other without a gap
            continue;
        }
        for (int y = 0; y < h; ++y, row += f.stride[p])
            rows->push_back({row, w});
    }
}

bool WriteY4mFrame(int fd, const Frame& f, std::vector<iovec>* scratch) {
    static const char kMarker[] = "FRAME\n";
    // The rows go to the kernel straight from the frame's planes, without a copy of our own.
    scratch->clear();
    scratch->push_back({const_cast<char*>(kMarker), sizeof kMarker - 1});
    AppendPlaneRows(f, scratch);
    return tv::WriteAllV(fd, scratch->data(), scratch->size());
}

}  // namespace tv::fs
