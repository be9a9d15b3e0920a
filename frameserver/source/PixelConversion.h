#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}
#include <zimg.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>

#include "frameserver/Clip.h"
#include "frameserver/Zimg.h"

namespace tv::fs {

// Turns decoded pictures of any common pixel format into 8-bit 4:2:0 frames. Keeps its zimg
// graph and scratch planes from one picture to the next; one thread at a time.
class PictureConverter {
  public:
    explicit PictureConverter(std::string path);  // path names the file in messages
    ~PictureConverter();
    PictureConverter(const PictureConverter&) = delete;
    PictureConverter& operator=(const PictureConverter&) = delete;

    // The picture as a frame: 4:2:0 8-bit pictures without a copy (the frame holds a reference
    // to the decoder's buffer), others converted. Throws FrameServerError for a pixel format
    // it cannot read.
    FramePtr Convert(const AVFrame* f);

  private:
    FramePtr ConvertWithZimg(const AVFrame* f, AVPixelFormat fmt);
    void Unpack(const AVFrame* f, AVPixelFormat fmt, const std::string& name,
                zimg_image_format* in);
    static void Pad(uint8_t* plane, int stride, int bytes, int w, int h, int w2, int h2);
    uint8_t* Plane(int p, size_t size);

    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::string path_;
    std::unique_ptr<ZimgGraph> graph_;
    std::tuple<int, int, int, int> graphKey_{-1, 0, 0, 0};
    std::unique_ptr<uint8_t, Free> planes_[3];
    size_t planeSize_[3] = {0, 0, 0};
    int unpackStride_ = 0;
};

}  // namespace tv::fs
