#include "frameserver/source/SourceClip.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstdio>
#include <deque>
#include <utility>

#include "frameserver/Colour.h"
#include "frameserver/Damage.h"
#include "frameserver/source/AudioReader.h"
#include "frameserver/source/Decoder.h"
#include "frameserver/source/PixelConversion.h"

namespace tv::fs {

namespace {

// A file's clip: decodes forward from the last frame it gave, seeks for frames far away or
// behind, and keeps the last few frames for a filter that asks again.
class AviSourceClip : public Clip {
  public:
    explicit AviSourceClip(const std::string& path) : path_(path), converter_(path) {
        av::InputFormatPtr fmt = OpenFormat(path);
        int vi = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (vi < 0)
            throw FrameServerError("\"" + path + "\" has no video track");
        const AVStream* vs = fmt->streams[vi];
        video_.width = vs->codecpar->width;
        video_.height = vs->codecpar->height;
        if (video_.width <= 0 || video_.height <= 0)
            throw FrameServerError("\"" + path + "\": the video track has no picture size");
        AVRational rate = vs->avg_frame_rate;
        if (rate.num <= 0 || rate.den <= 0)
            rate = vs->r_frame_rate;
        if (rate.num <= 0 || rate.den <= 0)
            throw FrameServerError("\"" + path + "\": the video track has no frame rate");
        av_reduce(&rate.num, &rate.den, rate.num, rate.den, INT32_MAX);
        video_.fpsNum = rate.num;
        video_.fpsDen = rate.den;
        if (vs->nb_frames > 0) {
            video_.frameCount = vs->nb_frames;  // an AVI's counts its dropped frames too
        } else if (!IsAvi(fmt.get())) {
            video_.frameCount = CountPackets(fmt.get(), vi);
        } else if (vs->duration != AV_NOPTS_VALUE && vs->duration > 0) {
            video_.frameCount =
                av_rescale_q_rnd(vs->duration, vs->time_base, av_inv_q(rate), AV_ROUND_NEAR_INF);
        } else if (fmt->duration > 0) {
            video_.frameCount =
                av_rescale_q_rnd(fmt->duration, AV_TIME_BASE_Q, av_inv_q(rate), AV_ROUND_NEAR_INF);
        }
        if (IsAvi(fmt.get())) {
            // Dropped frames at the very end are empty chunks the index lists, not packets.
            const int entries = avformat_index_get_entries_count(vs);
            if (entries > 0)
                indexedEnd_ =
                    avformat_index_get_entry(const_cast<AVStream*>(vs), entries - 1)->timestamp;
        }
        Describe();
        int ai = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (ai >= 0) {
            const AVStream* as = fmt->streams[ai];
            const AVCodecParameters* cp = as->codecpar;
            if (!avcodec_find_decoder(cp->codec_id) || cp->sample_rate <= 0 ||
                cp->ch_layout.nb_channels <= 0) {
                // A sound track that is there but cannot be read fails when it is asked for,
                // naming its format: it is not a clip without sound.
                audio_.present = true;
                audio_.sampleRate = cp->sample_rate > 0 ? cp->sample_rate : 48000;
                audio_.channels = cp->ch_layout.nb_channels > 0 ? cp->ch_layout.nb_channels : 2;
                char tag[16];
                std::snprintf(tag, sizeof tag, "0x%04X", cp->codec_tag & 0xFFFF);
                audioError_ = "\"" + path + "\": the audio track cannot be decoded: " +
                              (cp->codec_id == AV_CODEC_ID_NONE
                                   ? std::string("unknown format (tag ") + tag + ")"
                                   : std::string(avcodec_get_name(cp->codec_id)) +
                                         (cp->sample_rate <= 0 ? " without a sample rate"
                                                               : " has no decoder"));
            } else {
                audio_.present = true;
                audio_.sampleRate = cp->sample_rate;
                audio_.channels = cp->ch_layout.nb_channels;
                if (cp->ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
                    audio_.channelMask = cp->ch_layout.u.mask;
                if (as->duration != AV_NOPTS_VALUE && as->duration > 0)
                    audio_.sampleCount =
                        av_rescale_q(as->duration, as->time_base, AVRational{1, cp->sample_rate});
                else if (fmt->duration > 0)
                    audio_.sampleCount =
                        av_rescale_q(fmt->duration, AV_TIME_BASE_Q, AVRational{1, cp->sample_rate});
                // The length an AVI's stream header states, in the stream's own time base, stays
                // when the file is cut (the duration above is then what is left).
                if (IsAvi(fmt.get()) && as->nb_frames > 0)
                    statedSamples_ =
                        av_rescale_q(as->nb_frames, as->time_base, AVRational{1, cp->sample_rate});
                else if (as->duration != AV_NOPTS_VALUE && as->duration > 0)
                    statedSamples_ = audio_.sampleCount;
            }
        }
    }

    const VideoInfo& Video() const override { return video_; }
    const AudioInfo& Audio() const override { return audio_; }

    std::unique_ptr<AudioReader> OpenAudio() override {
        if (!audio_.present)
            throw FrameServerError("\"" + path_ + "\" has no audio track");
        if (!audioError_.empty())
            throw FrameServerError(audioError_);
        return OpenSourceAudio(path_, audio_, statedSamples_);
    }

    FramePtr GetFrame(int64_t n) override {
        if (video_.frameCount <= 0)
            throw FrameServerError("\"" + path_ + "\" holds no frames");
        n = std::clamp<int64_t>(n, 0, video_.frameCount - 1);
        for (const auto& c : cache_)
            if (c.first == n)
                return c.second;
        if (n < next_ || n > next_ + kSeekDistance)
            SeekTo(n);
        while (next_ <= n) {
            if (!ahead_) {
                AVFrame* f = dec_->Next("video");
                NoteDamage();
                if (!f) {
                    // Past the last picture: slots read but not decoded, and dropped frames the
                    // index lists, repeat the last picture; anything further was never there.
                    if (cache_.empty() ||
                        (next_ > dec_->LastSlotRead() + offset_ && next_ > indexedEnd_ + offset_))
                        Short(next_);
                    Keep(next_, cache_.back().second);
                    ++next_;
                    continue;
                }
                aheadAt_ = dec_->Slot() + offset_;
                ahead_ = Convert(aheadAt_, f);
            }
            if (aheadAt_ > next_ && !cache_.empty()) {
                // A dropped frame or a picture that could not be decoded: the one before again.
                Keep(next_, cache_.back().second);
            } else {
                Keep(next_, std::move(ahead_));
                ahead_.reset();
            }
            ++next_;
        }
        return cache_.back().second;
    }

  private:
    // Decodes the first picture, whose marks tell what the pixels mean, and keeps it as frame 0.
    // The matrix of an untagged picture is guessed from its size as players guess it; pictures
    // stored as RGB are served with that matrix.
    void Describe() {
        dec_ = std::make_unique<Decoder>(path_, true);
        AVFrame* f = dec_->Next("video");
        if (!f)
            throw FrameServerError("\"" + path_ + "\" holds no frames");
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
        const AVCodecParameters* cp = dec_->Stream()->codecpar;
        auto pick = [](int frame, int stream) {
            if (frame != 2 && frame != 3)
                return frame;
            return stream == 3 ? 2 : stream;
        };
        ColourDescription& c = video_.colour;
        c.matrix = pick(f->colorspace, cp->color_space);
        c.primaries = pick(f->color_primaries, cp->color_primaries);
        c.transfer = pick(f->color_trc, cp->color_trc);
        const bool rgb = !d || (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL));
        if (rgb || c.matrix == 0 || c.matrix == 2 || c.matrix == 3 || c.matrix > 14)
            c.matrix = GuessMatrix(video_.width, video_.height);
        if (c.primaries == 0 || c.primaries > 22)
            c.primaries = 2;
        if (c.transfer == 0 || c.transfer > 18)
            c.transfer = 2;
        converter_.SetMatrix(c.matrix);
        origin_ = f->best_effort_timestamp;
        offset_ = -dec_->Slot();
        Keep(0, Convert(0, f));
        next_ = 1;
    }

    static constexpr int64_t kSeekDistance = 64;  // decoding on is cheaper than seeking closer
    static constexpr size_t kCacheSize = 4;

    [[noreturn]] void Short(int64_t got) {
        throw FrameServerError("\"" + path_ + "\" ends at frame " + std::to_string(got) +
                               ", but its header promises " + std::to_string(video_.frameCount) +
                               " frames (the file is truncated or damaged)");
    }

    FramePtr Convert(int64_t n, const AVFrame* f) {
        if (f->width != video_.width || f->height != video_.height)
            throw FrameServerError("\"" + path_ + "\": frame " + std::to_string(n) +
                                   " changes the picture size");
        return converter_.Convert(f);
    }

    void Keep(int64_t n, FramePtr frame) {
        if (cache_.size() >= kCacheSize)
            cache_.pop_front();
        cache_.emplace_back(n, std::move(frame));
    }

    // Counts what the decoder could not decode; past the allowance the clip fails.
    void NoteDamage() {
        const int64_t n = dec_->Damaged();
        if (n == damaged_)
            return;
        damaged_ = n;
        const int64_t allowed = std::max<int64_t>(1, video_.frameCount / 100);
        const std::string count = std::to_string(n) + (n == 1 ? " picture" : " pictures");
        if (n > allowed)
            throw FrameServerError("\"" + path_ + "\": the video track is damaged: " + count +
                                   " of " + std::to_string(video_.frameCount) +
                                   " cannot be decoded (more than 1%)");
        NoteConcealedDamage(path_ + "#video", "\"" + path_ + "\": " + std::to_string(n) + " of " +
                                                  std::to_string(video_.frameCount) +
                                                  " video frames could not be decoded and repeat "
                                                  "the frame before");
    }

    static int64_t CountPackets(AVFormatContext* fmt, int index) {
        av::PacketPtr pkt = av::MakePacket();
        if (!pkt)
            throw FrameServerError("out of memory");
        for (unsigned i = 0; i < fmt->nb_streams; ++i)
            fmt->streams[i]->discard =
                static_cast<int>(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        int64_t count = 0;
        while (av_read_frame(fmt, pkt.get()) >= 0) {
            if (pkt->stream_index == index && pkt->size > 0)
                ++count;
            av_packet_unref(pkt.get());
        }
        for (unsigned i = 0; i < fmt->nb_streams; ++i)
            fmt->streams[i]->discard = AVDISCARD_DEFAULT;
        return count;
    }

    AVRational FrameTime() const {
        return AVRational{static_cast<int>(video_.fpsDen), static_cast<int>(video_.fpsNum)};
    }

    int64_t NumberOf(const AVFrame* f) const {
        int64_t ts = f->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE || origin_ == AV_NOPTS_VALUE)
            return -1;
        return av_rescale_q_rnd(ts - origin_, dec_->Stream()->time_base, FrameTime(),
                                AV_ROUND_NEAR_INF);
    }

    // Positions the decoder so that the next frame it gives is n or an earlier one, and tells
    // which (next_). Falls back to decoding from the start when timestamps do not tell.
    void SeekTo(int64_t n) {
        cache_.clear();
        ahead_.reset();
        int64_t back = 0;
        for (int attempt = 0; attempt < 8 && origin_ != AV_NOPTS_VALUE; ++attempt) {
            int64_t target =
                origin_ + av_rescale_q(n - back, FrameTime(), dec_->Stream()->time_base);
            if (n - back <= 0)
                break;
            dec_->Seek(target);
            AVFrame* f = dec_->Next("video");
            if (!f)
                break;
            int64_t m = dec_->ChunkSlots() ? dec_->Slot() + offset_ : NumberOf(f);
            if (m < 0)
                break;
            if (m <= n) {
                if (!dec_->ChunkSlots())
                    offset_ = m - dec_->Slot();
                Keep(m, Convert(m, f));
                next_ = m + 1;
                return;
            }
            back = back ? back * 4 : 16;
        }
        dec_->Seek(origin_ == AV_NOPTS_VALUE ? 0 : origin_);
        AVFrame* f = dec_->Next("video");
        if (!f)
            Short(0);
        offset_ = -dec_->Slot();
        Keep(0, Convert(0, f));
        next_ = 1;
    }

    std::string path_;
    std::string audioError_;     // why the audio track cannot be read, when it cannot
    int64_t statedSamples_ = 0;  // the track's own length, when its header states one
    VideoInfo video_;
    AudioInfo audio_;
    std::unique_ptr<Decoder> dec_;
    PictureConverter converter_;
    int64_t origin_ = AV_NOPTS_VALUE;
    int64_t next_ = 0;
    int64_t offset_ = 0;       // frame number = decoder slot + offset_
    int64_t indexedEnd_ = -1;  // the last frame an AVI's index lists
    FramePtr ahead_;           // a picture decoded for a later frame than next_
    int64_t aheadAt_ = 0;
    int64_t damaged_ = 0;
    std::deque<std::pair<int64_t, FramePtr>> cache_;
};

}  // namespace

ClipPtr OpenAviSource(const std::string& path) {
    // Our own messages say what went wrong; FFmpeg's would mix into the encoder's progress output.
    av_log_set_level(AV_LOG_QUIET);
    return std::make_shared<AviSourceClip>(path);
}

}  // namespace tv::fs
