#include "frameserver/source/AudioReader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "frameserver/source/Decoder.h"
#include "media/AvObjects.h"

namespace tv::fs {

namespace {

class SourceAudioReader : public AudioReader {
  public:
    SourceAudioReader(const std::string& path, const AudioInfo& info)
        : dec_(path, false), info_(info) {
        if (!dec_.HasStream())
            throw FrameServerError("\"" + path + "\" has no audio track");
    }

    int64_t Read(int16_t* out, int64_t maxSamples) override {
        int64_t done = 0;
        const int ch = info_.channels;
        while (done < maxSamples) {
            if (pos_ < pending_.size()) {
                int64_t n = std::min<int64_t>(maxSamples - done, (pending_.size() - pos_) / ch);
                std::memcpy(out + done * ch, pending_.data() + pos_, n * ch * sizeof(int16_t));
                pos_ += n * ch;
                done += n;
                continue;
            }
            if (ended_)
                break;
            Refill();
        }
        return done;
    }

  private:
    void Refill() {
        pending_.clear();
        pos_ = 0;
        AVFrame* f = dec_.Next("audio");
        if (!f) {
            ended_ = true;
            if (swr_)
                Convert(nullptr, 0);  // what the resampler still holds
            return;
        }
        if (!swr_) {
            AVChannelLayout outLayout;
            av_channel_layout_default(&outLayout, info_.channels);
            if (f->ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
                av_channel_layout_copy(&outLayout, &f->ch_layout);
            const int r = av::MakeResampler(&swr_, outLayout, AV_SAMPLE_FMT_S16, info_.sampleRate,
                                            f->ch_layout, static_cast<AVSampleFormat>(f->format),
                                            f->sample_rate);
            av_channel_layout_uninit(&outLayout);
            if (r < 0)
                throw FrameServerError("cannot convert the audio to 16-bit PCM");
        }
        if (f->ch_layout.nb_channels != info_.channels)
            throw FrameServerError("the audio's channel count changes within the file");
        Convert(const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    }

    void Convert(const uint8_t** in, int count) {
        int room = swr_get_out_samples(swr_.get(), count);
        if (room <= 0)
            return;
        pending_.resize(static_cast<size_t>(room) * info_.channels);
        uint8_t* outp = reinterpret_cast<uint8_t*>(pending_.data());
        int n = swr_convert(swr_.get(), &outp, room, in, count);
        if (n < 0)
            throw FrameServerError("cannot convert the audio to 16-bit PCM");
        pending_.resize(static_cast<size_t>(n) * info_.channels);
    }

    Decoder dec_;
    AudioInfo info_;
    av::SwrPtr swr_;
    std::vector<int16_t> pending_;
    size_t pos_ = 0;
    bool ended_ = false;
};

}  // namespace

std::unique_ptr<AudioReader> OpenSourceAudio(const std::string& path, const AudioInfo& info) {
    return std::make_unique<SourceAudioReader>(path, info);
}

}  // namespace tv::fs
