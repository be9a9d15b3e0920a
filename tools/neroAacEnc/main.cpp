// neroAacEnc: encodes a WAV stream to AAC-LC in an .m4a, on libavcodec's AAC encoder.
//
//   neroAacEnc [-ignorelength] (-br BITS | -q QUALITY) -if (WAV | -) -of OUT.m4a
//
// -ignorelength reads the input to its end whatever its length fields say (a WAV written to a
// pipe carries 0 or 0xFFFFFFFF there). The output is written under a temporary name and renamed
// when complete, so a failed run leaves an earlier file intact and no partial file behind.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "media/AvError.h"
#include "media/AvObjects.h"
#include "platform/AtomicFile.h"
#include "tools/neroAacEnc/WavInput.h"

namespace {

using tv::AvError;

// -q QUALITY (0 to 1) as a bitrate per channel, interpolated linearly between these points.
// 0.8 gives 112 kbit/s per channel (224 kbit/s for stereo), transparent for stereo music with
// this encoder.
struct QualityPoint {
    double q;
    int kbitPerChannel;
};
// The points rise in q; QualityBitrate relies on that order.
constexpr QualityPoint kQualityTable[] = {
    {0.0, 16}, {0.2, 32},  {0.4, 48},  {0.5, 56},  {0.6, 72},
    {0.7, 88}, {0.8, 112}, {0.9, 144}, {1.0, 192},
};

int QualityBitrate(double q, int channels) {
    double kbit = kQualityTable[0].kbitPerChannel;
    for (size_t i = 1; i < std::size(kQualityTable); ++i) {
        const QualityPoint& a = kQualityTable[i - 1];
        const QualityPoint& b = kQualityTable[i];
        if (q <= b.q) {
            kbit =
                a.kbitPerChannel + (q - a.q) / (b.q - a.q) * (b.kbitPerChannel - a.kbitPerChannel);
            break;
        }
        kbit = b.kbitPerChannel;
    }
    // Rounding to whole bits per second comes before the multiplication by the channel count.
    return static_cast<int>(std::lround(kbit * 1000.0)) * channels;
}

// Returns 1 so a caller can report and return the failure in one statement.
int Fail(const std::string& message) {
    std::fprintf(stderr, "neroAacEnc: %s\n", message.c_str());
    return 1;
}

void Usage() {
    std::fprintf(stderr,
                 "usage: neroAacEnc [-ignorelength] (-br BITS | -q QUALITY) -if (WAV | -) -of "
                 "OUT.m4a\n"
                 "  -ignorelength  read the WAV to its end, ignoring its length fields\n"
                 "  -br BITS       target bitrate in bits per second\n"
                 "  -q QUALITY     quality from 0 to 1 (0.8: 112 kbit/s per channel)\n"
                 "  -if FILE       WAV input, - for standard input\n"
                 "  -of FILE       .m4a output (AAC-LC)\n");
}

struct Options {
    bool ignoreLength = false;
    // 0 means no -br was given; a given -br takes precedence over -q in OpenEncoder.
    long bitrate = 0;
    // Below 0 means no -q was given.
    double quality = -1;
    std::string input;
    std::string output;
};

bool ParseArgs(int argc, char** argv, Options* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it as an option.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                *error = a + " needs a value";
                return nullptr;
            }
            return argv[++i];
        };
        if (a == "-ignorelength") {
            o->ignoreLength = true;
        } else if (a == "-lc") {
            // AAC-LC is what we write anyway.
        } else if (a == "-br") {
            const char* v = value();
            if (!v) {
                return false;
            }
            char* end = nullptr;
            o->bitrate = std::strtol(v, &end, 10);
            // An empty value, trailing characters or a rate outside 8000 to 2000000 bit/s are
            // refused.
            if (*v == '\0' || *end != '\0' || o->bitrate < 8000 || o->bitrate > 2000000) {
                *error = std::string("-br needs a bitrate in bits per second, not \"") + v + "\"";
                return false;
            }
        } else if (a == "-q") {
            const char* v = value();
            if (!v) {
                return false;
            }
            char* end = nullptr;
            o->quality = std::strtod(v, &end);
            // The negated range test also refuses the NaN that strtod accepts from "nan".
            if (*v == '\0' || *end != '\0' || !(o->quality >= 0.0 && o->quality <= 1.0)) {
                *error = std::string("-q needs a quality from 0 to 1, not \"") + v + "\"";
                return false;
            }
        } else if (a == "-if") {
            const char* v = value();
            if (!v) {
                return false;
            }
            o->input = v;
        } else if (a == "-of") {
            const char* v = value();
            if (!v) {
                return false;
            }
            o->output = v;
        } else if (a == "-he" || a == "-hev2") {
            *error = a + ": only AAC-LC is supported";
            return false;
        } else if (a == "-h" || a == "-help" || a == "--help") {
            // Help ends the program at once with status 0, before -if and -of are checked.
            Usage();
            std::exit(0);
        } else {
            *error = "unknown option " + a;
            return false;
        }
    }
    if (o->input.empty() || o->output.empty()) {
        *error = "both -if and -of are needed";
        return false;
    }
    // Example: with neither -br nor -q the quality is 0.5, which is 56 kbit/s per channel.
    if (o->bitrate == 0 && o->quality < 0) {
        o->quality = 0.5;  // neroAacEnc's default quality
    }
    return true;
}

bool LayoutSupported(const AVCodec* codec, const AVChannelLayout& layout) {
    // A codec without a layout list is taken to accept any layout; the list ends with an entry of
    // zero channels.
    if (!codec->ch_layouts) {
        return true;
    }
    for (const AVChannelLayout* l = codec->ch_layouts; l->nb_channels; ++l) {
        if (av_channel_layout_compare(l, &layout) == 0) {
            return true;
        }
    }
    return false;
}

bool RateSupported(const AVCodec* codec, int rate) {
    // A null list accepts any rate; otherwise the list ends with 0.
    if (!codec->supported_samplerates) {
        return true;
    }
    for (const int* r = codec->supported_samplerates; *r; ++r) {
        if (*r == rate) {
            return true;
        }
    }
    return false;
}

// An AVChannelLayout that frees what it holds.
struct ChannelLayout {
    AVChannelLayout layout{};
    ChannelLayout() = default;
    ChannelLayout(const ChannelLayout&) = delete;
    ChannelLayout& operator=(const ChannelLayout&) = delete;
    ~ChannelLayout() { av_channel_layout_uninit(&layout); }
};

// One run: the WAV reader and decoder, the resampler to the encoder's planar floats, a FIFO
// that cuts the samples into the encoder's frames, the AAC encoder and the M4A writer. Each
// step returns false with its message in error_.
class Encoder {
  public:
    // Runs OpenInput, OpenEncoder, OpenOutput, EncodeAll and Finish in that order, stopping at the
    // first failure; each step uses what the earlier ones set up, as OpenEncoder reads the
    // decoder's rate and layout and OpenOutput copies the encoder's parameters.
    int Run(const Options& o);

  private:
    bool OpenInput(const Options& o);
    bool OpenEncoder(const Options& o);
    bool OpenOutput(const std::string& path);
    bool EncodeAll();
    bool Finish(const std::string& path);

    // Moves whole encoder frames from the FIFO (all that is left when flushing) to the encoder.
    bool DrainFifo(bool flush);
    // Converts decoded samples (null: what the resampler still holds) into the FIFO.
    bool Convert(const AVFrame* frame);
    // Takes every frame the decoder has ready through Convert.
    bool ReceiveDecoded();
    // Sends frame to the encoder (null flushes it) and writes every packet it then has ready.
    bool Encode(AVFrame* frame);

    std::string error_;
    std::string inName_;
    int rate_ = 0;
    ChannelLayout layout_;
    // Samples per channel decoded so far, used to detect an empty or cut-off input.
    int64_t samplesIn_ = 0;
    // Timestamp of the next frame for the encoder, in samples, as its time base is 1/rate.
    int64_t nextPts_ = 0;

    tv::nero::WavInput wav_;
    tv::av::CodecContextPtr enc_;
    tv::av::SwrPtr swr_;
    tv::av::AudioFifoPtr fifo_;
    tv::AtomicFile file_;
    tv::av::OutputFormatPtr out_;
    tv::av::PacketPtr pkt_ = tv::av::MakePacket();
    tv::av::FramePtr decoded_ = tv::av::MakeFrame();
    tv::av::FramePtr converted_ = tv::av::MakeFrame();
    tv::av::FramePtr chunk_ = tv::av::MakeFrame();
};

bool Encoder::Encode(AVFrame* frame) {
    int r = avcodec_send_frame(enc_.get(), frame);
    if (r < 0) {
        error_ = "AAC encoding failed: " + AvError(r);
        return false;
    }
    tv::av::PacketPtr pkt = tv::av::MakePacket();
    for (;;) {
        r = avcodec_receive_packet(enc_.get(), pkt.get());
        // EAGAIN means the encoder needs more input; EOF comes only after a flush has drained it.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
            return true;
        }
        if (r < 0) {
            error_ = "AAC encoding failed: " + AvError(r);
            return false;
        }
        pkt->stream_index = 0;
        // The muxer may change the stream's time base while writing the header, so packets are
        // rescaled to the one it holds now.
        av_packet_rescale_ts(pkt.get(), enc_->time_base, out_->streams[0]->time_base);
        r = av_interleaved_write_frame(out_.get(), pkt.get());
        if (r < 0) {
            error_ = "cannot write the output: " + AvError(r);
            return false;
        }
    }
}

// Input: a WAV file or standard input, read by libavformat's WAV reader.
bool Encoder::OpenInput(const Options& o) {
    inName_ = o.input == "-" ? "standard input" : o.input;
    return tv::nero::OpenWav(o.input, inName_, o.ignoreLength, &wav_, &error_);
}

// The encoder: AAC-LC at the input's rate and channels; the resampler and FIFO that feed it.
bool Encoder::OpenEncoder(const Options& o) {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) {
        error_ = "libavcodec has no AAC encoder";
        return false;
    }
    rate_ = wav_.decoder->sample_rate;
    const int channels = wav_.decoder->ch_layout.nb_channels;
    AVChannelLayout& layout = layout_.layout;
    // A native-order layout that the encoder lists is kept; any other, such as an unordered or
    // custom one, is replaced by the default layout for the same channel count.
    if (wav_.decoder->ch_layout.order == AV_CHANNEL_ORDER_NATIVE &&
        LayoutSupported(codec, wav_.decoder->ch_layout)) {
        av_channel_layout_copy(&layout, &wav_.decoder->ch_layout);
    } else {
        av_channel_layout_default(&layout, channels);
        if (!LayoutSupported(codec, layout)) {
            error_ = "the AAC encoder cannot take " + std::to_string(channels) +
                     " channels in this arrangement";
            return false;
        }
    }
    if (!RateSupported(codec, rate_)) {
        error_ = "the AAC encoder cannot take a sample rate of " + std::to_string(rate_) + " Hz";
        return false;
    }
    enc_ = tv::av::MakeCodecContext(codec);
    enc_->sample_rate = rate_;
    av_channel_layout_copy(&enc_->ch_layout, &layout);
    enc_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc_->profile = FF_PROFILE_AAC_LOW;
    enc_->time_base = {1, rate_};
    // The encoder takes at most 6144 bits per channel and 1024-sample frame.
    const int64_t maxBitrate = static_cast<int64_t>(channels) * rate_ * 6;
    int64_t bitrate = o.bitrate > 0 ? o.bitrate : QualityBitrate(o.quality, channels);
    // 6144 bits per 1024 samples is 6 bits per sample and channel. Example: 2 channels at 48000 Hz
    // allow 576000 bit/s, so a larger -br or quality rate is lowered to that.
    enc_->bit_rate = std::min(bitrate, maxBitrate);
    // The global-header flag puts the AAC configuration into extradata, which the M4A writer
    // stores in its header.
    enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int r = avcodec_open2(enc_.get(), codec, nullptr);
    if (r < 0) {
        error_ = "cannot start the AAC encoder: " + AvError(r);
        return false;
    }
    // Both sides use the same layout and rate, so the resampler only changes the sample format to
    // planar floats.
    if (tv::av::MakeResampler(&swr_, layout, AV_SAMPLE_FMT_FLTP, rate_, layout,
                              wav_.decoder->sample_fmt, rate_) < 0) {
        error_ = "cannot convert the samples of " + inName_;
        return false;
    }
    // The FIFO starts with room for four encoder frames; av_audio_fifo_write enlarges it as
    // needed.
    fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, enc_->frame_size * 4));
    return true;
}

// The output, under a temporary name until it is complete.
bool Encoder::OpenOutput(const std::string& path) {
    if (!file_.Create(path, &error_)) {
        return false;
    }
    // The "file:" prefix keeps libavformat from taking the part of the temporary name before a
    // colon as a protocol.
    const std::string outUrl = "file:" + file_.TempPath();
    int r = tv::av::AllocOutput(&out_, "ipod", outUrl);
    if (r < 0) {
        error_ = "cannot set up the M4A writer: " + AvError(r);
        return false;
    }
    AVFormatContext* oc = out_.get();
    AVStream* st = avformat_new_stream(oc, nullptr);
    if (!st || avcodec_parameters_from_context(st->codecpar, enc_.get()) < 0) {
        error_ = "cannot set up the M4A writer";
        return false;
    }
    st->time_base = {1, rate_};
    r = avio_open(&oc->pb, outUrl.c_str(), AVIO_FLAG_WRITE);
    if (r < 0) {
        error_ = "cannot write " + file_.TempPath() + ": " + AvError(r);
        return false;
    }
    tv::av::Dictionary muxOpts;
    // +faststart moves the index to the front of the file when the trailer is written.
    muxOpts.Set("movflags", "+faststart");
    r = avformat_write_header(oc, muxOpts.Address());
    if (r < 0) {
        error_ = "cannot write the M4A header: " + AvError(r);
        return false;
    }
    return true;
}

bool Encoder::DrainFifo(bool flush) {
    AVFrame* chunk = chunk_.get();
    // Hands over whole frames, and when flushing the short rest too. Example: a frame size of 1024
    // with 2500 samples queued gives two frames and leaves 452, which only a flush sends.
    while (av_audio_fifo_size(fifo_.get()) >= enc_->frame_size ||
           (flush && av_audio_fifo_size(fifo_.get()) > 0)) {
        int n = std::min(av_audio_fifo_size(fifo_.get()), enc_->frame_size);
        // Dropping the previous chunk's buffer, which the encoder may still reference, lets a
        // fresh one be allocated for n samples.
        av_frame_unref(chunk);
        chunk->nb_samples = n;
        chunk->format = AV_SAMPLE_FMT_FLTP;
        chunk->sample_rate = rate_;
        av_channel_layout_copy(&chunk->ch_layout, &layout_.layout);
        if (av_frame_get_buffer(chunk, 0) < 0 ||
            av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(chunk->data), n) != n) {
            error_ = "out of memory";
            return false;
        }
        // Timestamps count samples: the two chunks of the example above get pts 0 and 1024.
        chunk->pts = nextPts_;
        nextPts_ += n;
        if (!Encode(chunk)) {
            return false;
        }
    }
    return true;
}

bool Encoder::Convert(const AVFrame* frame) {
    AVFrame* converted = converted_.get();
    av_frame_unref(converted);
    converted->format = AV_SAMPLE_FMT_FLTP;
    converted->sample_rate = rate_;
    av_channel_layout_copy(&converted->ch_layout, &layout_.layout);
    // Room for 32 samples more than the input, for any the resampler still holds; a flush asks for
    // those 32 alone.
    converted->nb_samples = frame ? frame->nb_samples + 32 : 32;
    if (av_frame_get_buffer(converted, 0) < 0) {
        error_ = "out of memory";
        return false;
    }
    int n = swr_convert(swr_.get(), converted->data, converted->nb_samples,
                        frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                        frame ? frame->nb_samples : 0);
    if (n < 0) {
        error_ = "cannot convert the samples: " + AvError(n);
        return false;
    }
    if (n > 0 &&
        av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(converted->data), n) != n) {
        error_ = "out of memory";
        return false;
    }
    return DrainFifo(false);
}

bool Encoder::ReceiveDecoded() {
    for (;;) {
        int r = avcodec_receive_frame(wav_.decoder.get(), decoded_.get());
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
            return true;
        }
        if (r < 0) {
            error_ = inName_ + ": cannot decode its samples: " + AvError(r);
            return false;
        }
        samplesIn_ += decoded_->nb_samples;
        bool ok = Convert(decoded_.get());
        // The frame is released whether or not Convert succeeded, before the next receive reuses
        // it.
        av_frame_unref(decoded_.get());
        if (!ok) {
            return false;
        }
    }
}

// Reads, decodes, converts and encodes the whole input, then flushes every stage.
bool Encoder::EncodeAll() {
    for (;;) {
        int r = av_read_frame(wav_.format.get(), pkt_.get());
        if (r == AVERROR_EOF) {
            break;
        }
        if (r < 0) {
            error_ = "cannot read " + inName_ + ": " + AvError(r);
            return false;
        }
        r = avcodec_send_packet(wav_.decoder.get(), pkt_.get());
        av_packet_unref(pkt_.get());
        // EAGAIN from the decoder is not taken as an error; ReceiveDecoded then takes the frames
        // it has ready.
        if (r < 0 && r != AVERROR(EAGAIN)) {
            error_ = inName_ + ": cannot decode its samples: " + AvError(r);
            return false;
        }
        if (!ReceiveDecoded()) {
            return false;
        }
    }
    // A null packet flushes the decoder so that ReceiveDecoded gets its last frames.
    avcodec_send_packet(wav_.decoder.get(), nullptr);
    if (!ReceiveDecoded()) {
        return false;
    }
    if (samplesIn_ == 0) {
        error_ = inName_ + " holds no audio samples";
        return false;
    }
    // A stream that stops before the length its header states was cut off (its writer failed
    // or was stopped): the sound would be short. Read past that length, -ignorelength goes on.
    const AVCodecParameters* par = wav_.format->streams[0]->codecpar;
    const int bits = av_get_exact_bits_per_sample(par->codec_id);
    // Bytes of sound received are samples per channel × channels × bits / 8. Example: 1000 samples
    // of 16-bit stereo are 4000 bytes, and a header stating 8000 makes the run fail. A codec
    // without a fixed sample size gives 0 bits and skips the check, as does a header that states
    // no size.
    const int64_t received = samplesIn_ * par->ch_layout.nb_channels * bits / 8;
    if (bits > 0 && wav_.statedDataBytes > 0 && received < wav_.statedDataBytes) {
        error_ = inName_ + " ends early: " + std::to_string(received) + " of the " +
                 std::to_string(wav_.statedDataBytes) + " bytes of sound its header states";
        return false;
    }
    // Flushes in pipeline order: the resampler into the FIFO, the FIFO's short rest into the
    // encoder, then the encoder itself, so each stage is empty before the next one is flushed.
    return Convert(nullptr) && DrainFifo(true) && Encode(nullptr);
}

bool Encoder::Finish(const std::string& path) {
    // The trailer comes before the close and the close before the rename, so only a complete file
    // reaches the final name; after any failure the uncommitted file_ removes the temporary file
    // when the Encoder is destroyed.
    int r = av_write_trailer(out_.get());
    if (r < 0) {
        error_ = "cannot finish " + path + ": " + AvError(r);
        return false;
    }
    // Closing reports write errors that were still held in the I/O buffer.
    r = avio_closep(&out_->pb);
    if (r < 0) {
        error_ = "cannot write " + path + ": " + AvError(r);
        return false;
    }
    return file_.Commit(&error_);
}

int Encoder::Run(const Options& o) {
    if (!OpenInput(o) || !OpenEncoder(o) || !OpenOutput(o.output) || !EncodeAll() ||
        !Finish(o.output)) {
        return Fail(error_);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Library messages less severe than errors are silenced.
    av_log_set_level(AV_LOG_ERROR);
    Options o;
    std::string error;
    if (!ParseArgs(argc, argv, &o, &error)) {
        // Bad arguments give the message, the usage text and status 2, while a failed run returns
        // 1 from Fail.
        Fail(error);
        Usage();
        return 2;
    }
    Encoder e;
    return e.Run(o);
}
