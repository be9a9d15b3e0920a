#pragma once

#include <string>

namespace tv {

// FFmpeg's text for one of its error codes (a negative AVERROR value).
std::string AvError(int code);

}  // namespace tv
