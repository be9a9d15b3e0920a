/*
 * Decodes the best video or audio stream of a file through FFmpeg's send/receive loop, and reports
 * which packet each picture came from and how many packets were lost. The constructor opens the
 * file, picks the stream, discards the others and starts a decoder. Next asks the decoder for a
 * frame and calls Feed whenever it wants input. Feed reads one packet of the stream, queues its
 * slot in slots_ and sends it, and Next takes the front slot as each picture comes out. Refused
 * packets go through Refused into damaged_ and newDamage_, which TakeNewDamage hands out and
 * resets. Seek flushes the decoder and the slot queue so that numbering starts over.
 */
#include "frameserver/source/Decoder.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "media/AvError.h"

namespace tv::fs {

namespace {

// Uses the stream's parameters and time base, and frame and slice threading only when threads is
// set; throws naming path when no decoder exists or it cannot open.
av::CodecContextPtr OpenDecoder(const AVStream* st, const std::string& path, bool threads) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec)
        throw FrameServerError("\"" + path + "\": no decoder for " +
                               avcodec_get_name(st->codecpar->codec_id));
    av::CodecContextPtr ctx = av::MakeCodecContext(codec);
    if (!ctx)
        throw FrameServerError("out of memory");
    avcodec_parameters_to_context(ctx.get(), st->codecpar);
    ctx->pkt_timebase = st->time_base;
    if (threads) {
        // hardware_concurrency may return 0, so the clamp keeps at least one thread; a machine
        // with 32 hardware threads gets 16.
        ctx->thread_count =
            static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
        ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    int r = avcodec_open2(ctx.get(), codec, nullptr);
    if (r < 0)
        throw FrameServerError("\"" + path + "\": cannot open the decoder: " + AvError(r));
    return ctx;
}

}  // namespace

av::InputFormatPtr OpenFormat(const std::string& path) {
    av::InputFormatPtr fmt;
    int r = av::OpenInput(&fmt, path);
    if (r < 0)
        throw FrameServerError("cannot open \"" + path + "\": " + AvError(r));
    r = avformat_find_stream_info(fmt.get(), nullptr);
    if (r < 0)
        throw FrameServerError("cannot read \"" + path + "\": " + AvError(r));
    return fmt;
}

bool IsAvi(const AVFormatContext* fmt) {
    return fmt->iformat && std::strcmp(fmt->iformat->name, "avi") == 0;
}

Decoder::Decoder(const std::string& path, bool video) : path_(path) {
    fmt_ = OpenFormat(path);
    // Dropped-frame slots by chunk number apply only to video read from an AVI.
    chunkSlots_ = video && IsAvi(fmt_.get());
    index_ = av_find_best_stream(fmt_.get(), video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO, -1,
                                 -1, nullptr, 0);
    // Without such a track the object stays with index_ -1 and no decoder, which HasStream
    // reports.
    if (index_ < 0)
        return;
    // Discarded streams stop the demuxer from handing out their packets; Feed still skips any that
    // arrive.
    for (unsigned i = 0; i < fmt_->nb_streams; ++i)
        if (static_cast<int>(i) != index_)
            fmt_->streams[i]->discard = AVDISCARD_ALL;
    ctx_ = OpenDecoder(Stream(), path, video);
    pkt_ = av::MakePacket();
    frame_ = av::MakeFrame();
    if (!pkt_ || !frame_)
        throw FrameServerError("out of memory");
}

// Receives until a frame comes out: EAGAIN feeds one packet and tries again, and any other error
// counts as one refused packet and tries again.
AVFrame* Decoder::Next(const char* what) {
    for (;;) {
        int r = avcodec_receive_frame(ctx_.get(), frame_.get());
        if (r == 0) {
            // Pictures take the queued slots in the order their packets were read; with slot 7
            // given last and an empty queue, the next picture gets 8.
            if (!slots_.empty()) {
                slot_ = slots_.front();
                slots_.pop_front();
            } else {
                ++slot_;  // more pictures than packets (a decoder that splits them)
            }
            return frame_.get();
        }
        if (r == AVERROR_EOF) {
            // Packets read that never came back as pictures were lost inside the decoder.
            damaged_ += static_cast<int64_t>(slots_.size());
            slots_.clear();
            return nullptr;
        }
        if (r != AVERROR(EAGAIN)) {
            if (r == AVERROR(ENOMEM))
                throw FrameServerError("out of memory decoding the " + std::string(what));
            // Refused also drops the oldest queued slot, so later pictures keep matching their
            // packets.
            Refused();
            continue;
        }
        Feed(what);
    }
}

int64_t Decoder::TakeNewDamage(int64_t* duration) {
    const int64_t n = newDamage_;
    if (duration)
        *duration = newDamageDuration_;
    newDamage_ = 0;
    newDamageDuration_ = 0;
    return n;
}

void Decoder::Refused() {
    ++damaged_;
    ++newDamage_;
    // The duration added is that of the packet sent last.
    newDamageDuration_ += lastDuration_;
    if (!slots_.empty())
        slots_.pop_front();
}

void Decoder::Seek(int64_t ts) {
    av_seek_frame(fmt_.get(), index_, ts, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(ctx_.get());
    // Clearing draining_ lets Feed read again after the stream had ended.
    draining_ = false;
    slots_.clear();
    nextCount_ = 0;
    slot_ = -1;
}

void Decoder::Feed(const char* what) {
    if (draining_) {
        // The decoder asked for more after it was told the stream ended.
        throw FrameServerError("\"" + path_ + "\": the " + what + " decoder stalled");
    }
    for (;;) {
        int r = av_read_frame(fmt_.get(), pkt_.get());
        if (r < 0) {
            // End of file, or a file that ends early: the decoder gives out what it holds.
            avcodec_send_packet(ctx_.get(), nullptr);
            draining_ = true;
            return;
        }
        // Empty packets are skipped without a slot, so in an AVI an empty chunk leaves a gap in
        // the slots.
        if (pkt_->stream_index != index_ || pkt_->size == 0) {
            av_packet_unref(pkt_.get());
            continue;
        }
        // In an AVI the dts is the chunk number: chunks with dts 10, 11 and 13 give slots 10, 11
        // and 13, and the missing 12 marks a dropped frame.
        int64_t slot = nextCount_++;
        if (chunkSlots_ && pkt_->dts != AV_NOPTS_VALUE)
            slot = pkt_->dts;
        slots_.push_back(slot);
        lastSlotRead_ = std::max(lastSlotRead_, slot);
        // A missing or negative duration counts as 0.
        lastDuration_ = pkt_->duration > 0 ? pkt_->duration : 0;
        r = avcodec_send_packet(ctx_.get(), pkt_.get());
        av_packet_unref(pkt_.get());
        if (r == AVERROR(ENOMEM))
            throw FrameServerError("out of memory decoding the " + std::string(what));
        if (r < 0 && r != AVERROR(EAGAIN))
            Refused();  // the packet is gone; the next one decodes on
        return;
    }
}

}  // namespace tv::fs
