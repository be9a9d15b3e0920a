/*
 * Fills a stack buffer with av_strerror's text for an FFmpeg code.
 */
#include "media/AvError.h"

extern "C" {
#include <libavutil/error.h>
}

namespace tv {

std::string AvError(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

}  // namespace tv
