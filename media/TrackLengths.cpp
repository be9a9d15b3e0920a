/*
 * Opens a file with FFmpeg and probes its streams. It reports the header duration of the first
 * picture stream that is not cover art, that stream's frame duration, and the header duration of
 * the first sound stream.
 */
#include "media/TrackLengths.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/AvError.h"
#include "media/AvObjects.h"

namespace tv::av {

namespace {

double Seconds(const AVStream* st) {
    // Unknown or non-positive durations count as 0; e.g. 500 ticks at a 1/25 time base give 20
    // seconds.
    if (st->duration == AV_NOPTS_VALUE || st->duration <= 0)
        return 0;
    return static_cast<double>(st->duration) * av_q2d(st->time_base);
}

}  // namespace

bool ReadTrackLengths(const std::string& path, TrackLengths* out, std::string* error) {
    InputFormatPtr format;
    int r = OpenInput(&format, "file:" + path);
    if (r >= 0)
        r = avformat_find_stream_info(format.get(), nullptr);
    if (r < 0) {
        *error = "cannot read " + path + ": " + AvError(r);
        return false;
    }
    *out = TrackLengths{};
    bool video = false;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* st = format->streams[i];
        const AVMediaType type = st->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO && !video &&
            !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            video = true;
            out->video = Seconds(st);
            if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0)
                out->frame = av_q2d(av_inv_q(st->avg_frame_rate));
        } else if (type == AVMEDIA_TYPE_AUDIO && out->sound < 0) {
            out->sound = Seconds(st);
        }
    }
    return true;
}

}  // namespace tv::av
