#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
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

// Turns decoded pictures of any pixel format FFmpeg decodes into 8-bit 4:2:0 limited-range
// frames: planar formats go to zimg as they are, semi-planar ones (NV12, P010) after their
// chroma is split, packed, palette and gray ones after they are unpacked into planes. The
// matrix stays the source's; pictures stored as RGB are turned into YUV with the matrix given
// by SetMatrix. Keeps its zimg graph and scratch planes from one picture to the next; one
// thread at a time.
class PictureConverter {
  public:
    explicit PictureConverter(std::string path);  // path names the file in messages
    ~PictureConverter();
    PictureConverter(const PictureConverter&) = delete;
    PictureConverter& operator=(const PictureConverter&) = delete;

    // The YUV matrix of the frames made (H.273 code): the source's for YUV pictures, the one
    // RGB pictures are converted with.
    void SetMatrix(int matrix) { matrix_ = matrix; }

    // The picture as a frame: limited-range 4:2:0 8-bit pictures without a copy (the frame
    // holds a reference to the decoder's buffer), others converted. Throws FrameServerError for
    // a pixel format it cannot read.
    FramePtr Convert(const AVFrame* f);

    // Whether pictures of this frame's format and range are served without a conversion.
    static bool ServedAsIs(const AVFrame* f);
    // Whether the picture holds full-range values (JPEG levels), as FFmpeg marks it.
    static bool IsFullRange(const AVFrame* f);

  private:
    FramePtr ConvertWithZimg(const AVFrame* f, AVPixelFormat fmt);
    void SplitSemiPlanar(const AVFrame* f, const AVPixFmtDescriptor* d, zimg_image_format* in,
                         const void* src[3], ptrdiff_t srcStride[3]);
    void UnpackGeneric(const AVFrame* f, const AVPixFmtDescriptor* d, zimg_image_format* in);
    bool Unpack(const AVFrame* f, AVPixelFormat fmt, zimg_image_format* in);
    static void Pad(uint8_t* plane, int stride, int bytes, int w, int h, int w2, int h2);
    uint8_t* Plane(int p, size_t size);

    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::string path_;
    int matrix_ = 6;
    std::unique_ptr<ZimgGraph> graph_;
    std::tuple<int, int, int, int, int> graphKey_{-1, 0, 0, 0, 0};
    std::unique_ptr<uint8_t, Free> planes_[3];
    size_t planeSize_[3] = {0, 0, 0};
    int unpackStride_ = 0;
};

}  // namespace tv::fs
