#include "tools/neroAacEnc/WavInput.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "media/AvError.h"

namespace tv::nero {

bool OpenWav(const std::string& url, const std::string& name, bool ignoreLength, WavInput* in,
             std::string* error) {
    // A WAV stream needs small buffers only. FFmpeg allocates what a chunk header claims (a
    // LIST chunk of 900 MB of tags is zeroed before it is read): such a header fails as an
    // allocation error instead.
    av_max_alloc(64 << 20);
    const AVInputFormat* wav = av_find_input_format("wav");
    tv::av::Dictionary inOpts;
    if (ignoreLength) {
        inOpts.Set("ignore_length", "1");
    }
    int r = tv::av::OpenInput(&in->format, url, wav, &inOpts);
    if (r < 0) {
        if (r == AVERROR(ENOENT)) {
            *error = "cannot open " + name + ": " + AvError(r);
            return false;
        }
        *error = name + " is not a readable WAV stream (" + AvError(r) + ")";
        return false;
    }
    AVFormatContext* ic = in->format.get();
    if (ic->nb_streams != 1 || ic->streams[0]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
        *error = name + " holds no audio";
        return false;
    }
    AVCodecParameters* ipar = ic->streams[0]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(ipar->codec_id);
    if (!decoder) {
        *error = name + ": unsupported WAV sample format";
        return false;
    }
    in->decoder = tv::av::MakeCodecContext(decoder);
    if (!in->decoder || avcodec_parameters_to_context(in->decoder.get(), ipar) < 0) {
        *error = "out of memory";
        return false;
    }
    if (in->decoder->sample_rate <= 0 || in->decoder->ch_layout.nb_channels <= 0) {
        *error = name + ": invalid WAV header (no sample rate or channels)";
        return false;
    }
    r = avcodec_open2(in->decoder.get(), decoder, nullptr);
    if (r < 0) {
        *error = name + ": cannot decode its samples: " + AvError(r);
        return false;
    }
    return true;
}

}  // namespace tv::nero
