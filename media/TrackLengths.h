#pragma once

#include <string>

namespace tv::av {

// How long the first picture track and the first sound track of a media file last, in seconds,
// as a player reads them from the file's own headers.
struct TrackLengths {
    double video = 0;   // 0 when there is no picture track
    double frame = 0;   // one picture's duration, 0 when the rate is unknown
    double sound = -1;  // -1 when there is no sound track
};

// False with a message when the file cannot be read as a media file.
bool ReadTrackLengths(const std::string& path, TrackLengths* out, std::string* error);

}  // namespace tv::av
