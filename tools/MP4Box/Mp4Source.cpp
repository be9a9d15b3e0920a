/*
 * Reads an MP4 or M4A through libavformat and hands its packets to the writer. Open probes the
 * file and fills map_ with one entry per input stream, -1 for streams left out and 0 for chosen
 * ones; AddStreams replaces each 0 with the index of the output stream it created, and Read uses
 * the map to drop unchosen packets and retarget the rest. Open must succeed before AddStreams, and
 * AddStreams must run before Read.
 */
#include "tools/MP4Box/Mp4Source.h"

#include <cstring>

#include "media/AvError.h"

namespace tv::mp4box {

using tv::AvError;

bool Mp4Source::Open(std::string* error) {
    // The file: prefix makes libavformat treat the path as a local file even when it contains a
    // colon.
    int r = tv::av::OpenInput(&in_, "file:" + path_);
    if (r < 0) {
        *error = "cannot read " + path_ + " as MP4: " + AvError(r);
        return false;
    }
    AVFormatContext* ic = in_.get();
    r = avformat_find_stream_info(ic, nullptr);
    if (r < 0) {
        *error = "cannot read " + path_ + " as MP4: " + AvError(r);
        return false;
    }
    // The demuxer name is matched as a substring, so the combined mov,mp4,m4a demuxer passes while
    // any other probed format is refused.
    if (std::strstr(ic->iformat->name, "mp4") == nullptr) {
        *error = path_ + " is not an MP4/M4A file";
        return false;
    }
    map_.assign(ic->nb_streams, -1);
    if (audioOnly_) {
        // Only the one audio stream libavformat ranks best is kept; every other stream stays -1
        // and is dropped in Read.
        int best = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (best < 0) {
            *error = path_ + " has no audio track";
            return false;
        }
        map_[best] = 0;
    } else {
        // Data and attachment streams stay -1; only video, audio and subtitle tracks are copied.
        for (unsigned i = 0; i < ic->nb_streams; ++i) {
            AVMediaType t = ic->streams[i]->codecpar->codec_type;
            if (t == AVMEDIA_TYPE_VIDEO || t == AVMEDIA_TYPE_AUDIO || t == AVMEDIA_TYPE_SUBTITLE) {
                map_[i] = 0;
            }
        }
        // A file with streams but none of the three kinds passes here and gets no output streams.
        if (ic->nb_streams == 0) {
            *error = path_ + " has no tracks";
            return false;
        }
    }
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        // A chosen track with no codec id cannot be described to the writer, so the whole open
        // fails.
        if (map_[i] >= 0 && ic->streams[i]->codecpar->codec_id == AV_CODEC_ID_NONE) {
            *error = path_ + " holds a track of an unknown kind";
            return false;
        }
    }
    return true;
}

bool Mp4Source::AddStreams(AVFormatContext* oc, std::string* error) {
    AVFormatContext* ic = in_.get();
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        if (map_[i] < 0) {
            continue;
        }
        AVStream* in = ic->streams[i];
        AVStream* st = avformat_new_stream(oc, nullptr);
        if (!st || avcodec_parameters_copy(st->codecpar, in->codecpar) < 0) {
            *error = "out of memory";
            return false;
        }
        // The input's codec tag is cleared so the MP4 writer picks its own tag for the codec.
        st->codecpar->codec_tag = 0;
        st->time_base = in->time_base;
        st->avg_frame_rate = in->avg_frame_rate;
        st->r_frame_rate = in->r_frame_rate;
        st->sample_aspect_ratio = in->sample_aspect_ratio;
        st->disposition = in->disposition;
        av_dict_copy(&st->metadata, in->metadata, 0);
        // From here map_ holds output stream indices, which Read relies on.
        map_[i] = st->index;
    }
    return true;
}

bool Mp4Source::Read(AVPacket* pkt, AVFormatContext* oc, std::string* error) {
    for (;;) {
        int r = av_read_frame(in_.get(), pkt);
        if (r == AVERROR_EOF) {
            return false;
        }
        if (r < 0) {
            *error = "cannot read " + path_ + ": " + AvError(r);
            return false;
        }
        // Packets of streams left out are released and reading goes on, so Read returns only
        // mapped packets, end of file or an error.
        int out = map_[pkt->stream_index];
        if (out < 0) {
            av_packet_unref(pkt);
            continue;
        }
        AVRational inTb = in_->streams[pkt->stream_index]->time_base;
        pkt->stream_index = out;
        // The input byte position means nothing in the output file.
        pkt->pos = -1;
        // The writer may have changed the output time base in avformat_write_header, so timestamps
        // are rescaled; e.g. pts 1024 at 1/1024 becomes 44100 at 1/44100.
        av_packet_rescale_ts(pkt, inTb, oc->streams[out]->time_base);
        return true;
    }
}

}  // namespace tv::mp4box
