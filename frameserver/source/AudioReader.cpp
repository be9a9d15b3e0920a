#include "frameserver/source/AudioReader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "frameserver/Damage.h"
#include "frameserver/source/Decoder.h"
#include "media/AvObjects.h"

namespace tv::fs {

namespace {

class SourceAudioReader : public AudioReader {
  public:
    SourceAudioReader(const std::string& path, const AudioInfo& info, int64_t statedSamples)
        : dec_(path, false), path_(path), info_(info), stated_(statedSamples) {
        if (!dec_.HasStream())
            throw FrameServerError("\"" + path + "\" has no audio track");
        packets_ = CountPackets(path);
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
            if (ended_) {
                done += PadToStatedLength(out + done * ch, delivered_ + done, maxSamples - done);
                break;
            }
            Refill();
        }
        delivered_ += done;
        return done;
    }

  private:
    // The track ends where its header says. A decoder that stops a little short (a last
    // packet it could not finish) is made up with silence; one that stops far short means the
    // file was cut or changed while it was read, and the track fails rather than end early.
    int64_t PadToStatedLength(int16_t* out, int64_t at, int64_t maxSamples) {
        const int64_t stated = stated_;
        if (stated <= 0 || at >= stated)
            return 0;
        const int64_t allowed = std::max<int64_t>(info_.sampleRate / 10, stated / 100);
        if (stated - at > allowed && !padding_) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "the audio track ends early: after %.2f s of its %.2f s",
                          static_cast<double>(at) / info_.sampleRate,
                          static_cast<double>(stated) / info_.sampleRate);
            throw FrameServerError("\"" + path_ + "\": " + text);
        }
        padding_ = true;
        const int64_t n = std::min(maxSamples, stated - at);
        std::memset(out, 0, static_cast<size_t>(n) * info_.channels * sizeof(int16_t));
        return n;
    }

    void Refill() {
        pending_.clear();
        pos_ = 0;
        AVFrame* f = dec_.Next("audio");
        NoteDamage(f);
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
        if (const int64_t at = SourceSample(f); at != AV_NOPTS_VALUE)
            nextSample_ = at + f->nb_samples;
    }

    // Where a frame starts, in samples of the source's own rate; AV_NOPTS_VALUE when unknown.
    int64_t SourceSample(const AVFrame* f) const {
        const AVStream* st = dec_.Stream();
        if (f->best_effort_timestamp == AV_NOPTS_VALUE || f->sample_rate <= 0)
            return AV_NOPTS_VALUE;
        return av_rescale_q(f->best_effort_timestamp, st->time_base, AVRational{1, f->sample_rate});
    }

    // Appends the converted samples to what is pending (silence for damage may come first).
    void Convert(const uint8_t** in, int count) {
        int room = swr_get_out_samples(swr_.get(), count);
        if (room <= 0)
            return;
        const size_t at = pending_.size();
        pending_.resize(at + static_cast<size_t>(room) * info_.channels);
        uint8_t* outp = reinterpret_cast<uint8_t*>(pending_.data() + at);
        int n = swr_convert(swr_.get(), &outp, room, in, count);
        if (n < 0)
            throw FrameServerError("cannot convert the audio to 16-bit PCM");
        pending_.resize(at + static_cast<size_t>(n) * info_.channels);
    }

    // Packets the decoder refused since the last look become silence of their length, so the
    // sound after them stays in its place: the gap up to the next frame's timestamp (a packet
    // may hold more than one frame, and its own duration then tells less), else the durations
    // the packets state, else the codec's frame size. Past 1% of the track's packets (at least
    // one is allowed) the track fails.
    void NoteDamage(const AVFrame* next) {
        int64_t duration = 0;
        const int64_t fresh = dec_.TakeNewDamage(&duration);
        const int64_t total = dec_.Damaged();
        if (fresh > 0) {
            const AVStream* st = dec_.Stream();
            const int sourceRate =
                st->codecpar->sample_rate > 0 ? st->codecpar->sample_rate : info_.sampleRate;
            int64_t samples = 0;
            const int64_t at = next ? SourceSample(next) : AV_NOPTS_VALUE;
            if (at != AV_NOPTS_VALUE && nextSample_ != AV_NOPTS_VALUE && at > nextSample_)
                samples = av_rescale(at - nextSample_, info_.sampleRate,
                                     next->sample_rate > 0 ? next->sample_rate : sourceRate);
            else if (duration > 0)
                samples = av_rescale_q(duration, st->time_base, AVRational{1, info_.sampleRate});
            else if (st->codecpar->frame_size > 0)
                samples =
                    av_rescale(fresh * st->codecpar->frame_size, info_.sampleRate, sourceRate);
            pending_.insert(pending_.end(), static_cast<size_t>(samples) * info_.channels, 0);
        }
        if (total == damaged_)
            return;
        damaged_ = total;
        const int64_t allowed = std::max<int64_t>(1, packets_ / 100);
        const std::string count = std::to_string(total) + (total == 1 ? " packet" : " packets");
        if (total > allowed)
            throw FrameServerError("\"" + path_ + "\": the audio track is damaged: " + count +
                                   " of " + std::to_string(packets_) +
                                   " cannot be decoded (more than 1%)");
        NoteConcealedDamage(path_ + "#audio", "\"" + path_ + "\": " + std::to_string(total) +
                                                  " of " + std::to_string(packets_) +
                                                  " sound packets could not be decoded and are "
                                                  "replaced by silence of their length");
    }

    // The packets of the audio track: an AVI's index lists them, other files are read through.
    int64_t CountPackets(const std::string& path) {
        AVStream* st = dec_.Stream();
        const int entries = avformat_index_get_entries_count(st);
        if (IsAvi(dec_.Format()) && entries > 0)
            return entries;
        if (st->nb_frames > 0)
            return st->nb_frames;
        av::InputFormatPtr fmt = OpenFormat(path);
        av::PacketPtr pkt = av::MakePacket();
        if (!pkt)
            throw FrameServerError("out of memory");
        int64_t count = 0;
        while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
            if (pkt->stream_index == st->index && pkt->size > 0)
                ++count;
            av_packet_unref(pkt.get());
        }
        return count;
    }

    Decoder dec_;
    std::string path_;
    AudioInfo info_;
    int64_t stated_ = 0;   // samples per channel the header promised, 0 when unknown
    int64_t packets_ = 0;  // of the track, for the damage allowance
    int64_t damaged_ = 0;
    int64_t nextSample_ = AV_NOPTS_VALUE;  // where the last frame decoded ends, at the source rate
    av::SwrPtr swr_;
    std::vector<int16_t> pending_;
    size_t pos_ = 0;
    bool ended_ = false;
    int64_t delivered_ = 0;  // samples per channel handed out so far
    bool padding_ = false;   // the shortfall was found small: silence up to the stated length
};

}  // namespace

std::unique_ptr<AudioReader> OpenSourceAudio(const std::string& path, const AudioInfo& info,
                                             int64_t statedSamples) {
    return std::make_unique<SourceAudioReader>(path, info, statedSamples);
}

}  // namespace tv::fs
