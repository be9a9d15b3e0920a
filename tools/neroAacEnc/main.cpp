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

#include "tools/common/AtomicFile.h"
#include "tools/common/AvError.h"

namespace {

using tv::AvError;

// -q QUALITY (0 to 1) as a bitrate per channel, interpolated linearly between these points.
// 0.8 gives 112 kbit/s per channel (224 kbit/s for stereo), transparent for stereo music with
// this encoder.
struct QualityPoint {
    double q;
    int kbitPerChannel;
};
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
    return static_cast<int>(std::lround(kbit * 1000.0)) * channels;
}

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
    long bitrate = 0;
    double quality = -1;
    std::string input;
    std::string output;
};

bool ParseArgs(int argc, char** argv, Options* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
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
    if (o->bitrate == 0 && o->quality < 0) {
        o->quality = 0.5;  // neroAacEnc's default quality
    }
    return true;
}

template <typename T, void (*F)(T**)>
struct Deleter {
    void operator()(T* p) const { F(&p); }
};
void CloseInput(AVFormatContext** c) {
    avformat_close_input(c);
}
using InputPtr = std::unique_ptr<AVFormatContext, Deleter<AVFormatContext, CloseInput>>;
using CodecPtr = std::unique_ptr<AVCodecContext, Deleter<AVCodecContext, avcodec_free_context>>;
using SwrPtr = std::unique_ptr<SwrContext, Deleter<SwrContext, swr_free>>;
using FramePtr = std::unique_ptr<AVFrame, Deleter<AVFrame, av_frame_free>>;
using PacketPtr = std::unique_ptr<AVPacket, Deleter<AVPacket, av_packet_free>>;
struct FifoDeleter {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
struct OutputDeleter {
    void operator()(AVFormatContext* c) const {
        if (c->pb) {
            avio_closep(&c->pb);
        }
        avformat_free_context(c);
    }
};

bool LayoutSupported(const AVCodec* codec, const AVChannelLayout& layout) {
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

class Encoder {
  public:
    int Run(const Options& o);

  private:
    bool Encode(AVFrame* frame, std::string* error);

    InputPtr in_;
    CodecPtr dec_;
    CodecPtr enc_;
    SwrPtr swr_;
    std::unique_ptr<AVAudioFifo, FifoDeleter> fifo_;
    std::unique_ptr<AVFormatContext, OutputDeleter> out_;
    int64_t nextPts_ = 0;
};

bool Encoder::Encode(AVFrame* frame, std::string* error) {
    int r = avcodec_send_frame(enc_.get(), frame);
    if (r < 0) {
        *error = "AAC encoding failed: " + AvError(r);
        return false;
    }
    PacketPtr pkt(av_packet_alloc());
    for (;;) {
        r = avcodec_receive_packet(enc_.get(), pkt.get());
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
            return true;
        }
        if (r < 0) {
            *error = "AAC encoding failed: " + AvError(r);
            return false;
        }
        pkt->stream_index = 0;
        av_packet_rescale_ts(pkt.get(), enc_->time_base, out_->streams[0]->time_base);
        r = av_interleaved_write_frame(out_.get(), pkt.get());
        if (r < 0) {
            *error = "cannot write the output: " + AvError(r);
            return false;
        }
    }
}

int Encoder::Run(const Options& o) {
    std::string error;
    // Input: a WAV file or standard input, read by libavformat's WAV reader.
    const AVInputFormat* wav = av_find_input_format("wav");
    std::string url = o.input == "-" ? "pipe:0" : "file:" + o.input;
    AVDictionary* inOpts = nullptr;
    if (o.ignoreLength) {
        av_dict_set(&inOpts, "ignore_length", "1", 0);
    }
    AVFormatContext* ic = nullptr;
    int r = avformat_open_input(&ic, url.c_str(), wav, &inOpts);
    av_dict_free(&inOpts);
    std::string inName = o.input == "-" ? "standard input" : o.input;
    if (r < 0) {
        if (r == AVERROR(ENOENT)) {
            return Fail("cannot open " + inName + ": " + AvError(r));
        }
        return Fail(inName + " is not a readable WAV stream (" + AvError(r) + ")");
    }
    in_.reset(ic);
    if (ic->nb_streams != 1 || ic->streams[0]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
        return Fail(inName + " holds no audio");
    }
    AVCodecParameters* ipar = ic->streams[0]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(ipar->codec_id);
    if (!decoder) {
        return Fail(inName + ": unsupported WAV sample format");
    }
    dec_.reset(avcodec_alloc_context3(decoder));
    avcodec_parameters_to_context(dec_.get(), ipar);
    if (dec_->sample_rate <= 0 || dec_->ch_layout.nb_channels <= 0) {
        return Fail(inName + ": invalid WAV header (no sample rate or channels)");
    }
    r = avcodec_open2(dec_.get(), decoder, nullptr);
    if (r < 0) {
        return Fail(inName + ": cannot decode its samples: " + AvError(r));
    }

    // The encoder: AAC-LC at the input's rate and channels.
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) {
        return Fail("libavcodec has no AAC encoder");
    }
    const int rate = dec_->sample_rate;
    const int channels = dec_->ch_layout.nb_channels;
    AVChannelLayout layout{};
    if (dec_->ch_layout.order == AV_CHANNEL_ORDER_NATIVE &&
        LayoutSupported(codec, dec_->ch_layout)) {
        av_channel_layout_copy(&layout, &dec_->ch_layout);
    } else {
        av_channel_layout_default(&layout, channels);
        if (!LayoutSupported(codec, layout)) {
            return Fail("the AAC encoder cannot take " + std::to_string(channels) +
                        " channels in this arrangement");
        }
    }
    if (!RateSupported(codec, rate)) {
        return Fail("the AAC encoder cannot take a sample rate of " + std::to_string(rate) + " Hz");
    }
    enc_.reset(avcodec_alloc_context3(codec));
    enc_->sample_rate = rate;
    av_channel_layout_copy(&enc_->ch_layout, &layout);
    enc_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc_->profile = FF_PROFILE_AAC_LOW;
    enc_->time_base = {1, rate};
    // The encoder takes at most 6144 bits per channel and 1024-sample frame.
    const int64_t maxBitrate = static_cast<int64_t>(channels) * rate * 6;
    int64_t bitrate = o.bitrate > 0 ? o.bitrate : QualityBitrate(o.quality, channels);
    enc_->bit_rate = std::min(bitrate, maxBitrate);
    enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    r = avcodec_open2(enc_.get(), codec, nullptr);
    if (r < 0) {
        return Fail("cannot start the AAC encoder: " + AvError(r));
    }
    SwrContext* swr = nullptr;
    r = swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_FLTP, rate, &layout, dec_->sample_fmt,
                            rate, 0, nullptr);
    swr_.reset(swr);
    if (r < 0 || swr_init(swr) < 0) {
        return Fail("cannot convert the samples of " + inName);
    }
    fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, enc_->frame_size * 4));

    // The output, under a temporary name until it is complete.
    tv::AtomicFile file;
    if (!file.Create(o.output, &error)) {
        return Fail(error);
    }
    AVFormatContext* oc = nullptr;
    const std::string outUrl = "file:" + file.TempPath();
    r = avformat_alloc_output_context2(&oc, nullptr, "ipod", outUrl.c_str());
    if (r < 0) {
        return Fail("cannot set up the M4A writer: " + AvError(r));
    }
    out_.reset(oc);
    AVStream* st = avformat_new_stream(oc, nullptr);
    if (!st || avcodec_parameters_from_context(st->codecpar, enc_.get()) < 0) {
        return Fail("cannot set up the M4A writer");
    }
    st->time_base = {1, rate};
    r = avio_open(&oc->pb, outUrl.c_str(), AVIO_FLAG_WRITE);
    if (r < 0) {
        return Fail("cannot write " + file.TempPath() + ": " + AvError(r));
    }
    AVDictionary* muxOpts = nullptr;
    av_dict_set(&muxOpts, "movflags", "+faststart", 0);
    r = avformat_write_header(oc, &muxOpts);
    av_dict_free(&muxOpts);
    if (r < 0) {
        return Fail("cannot write the M4A header: " + AvError(r));
    }

    PacketPtr pkt(av_packet_alloc());
    FramePtr decoded(av_frame_alloc());
    FramePtr converted(av_frame_alloc());
    FramePtr chunk(av_frame_alloc());
    int64_t samplesIn = 0;
    // Moves whole encoder frames from the FIFO (all that is left when flushing) to the encoder.
    auto drainFifo = [&](bool flush) -> bool {
        while (av_audio_fifo_size(fifo_.get()) >= enc_->frame_size ||
               (flush && av_audio_fifo_size(fifo_.get()) > 0)) {
            int n = std::min(av_audio_fifo_size(fifo_.get()), enc_->frame_size);
            av_frame_unref(chunk.get());
            chunk->nb_samples = n;
            chunk->format = AV_SAMPLE_FMT_FLTP;
            chunk->sample_rate = rate;
            av_channel_layout_copy(&chunk->ch_layout, &layout);
            if (av_frame_get_buffer(chunk.get(), 0) < 0 ||
                av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(chunk->data), n) != n) {
                error = "out of memory";
                return false;
            }
            chunk->pts = nextPts_;
            nextPts_ += n;
            if (!Encode(chunk.get(), &error)) {
                return false;
            }
        }
        return true;
    };
    auto convert = [&](const AVFrame* frame) -> bool {
        av_frame_unref(converted.get());
        converted->format = AV_SAMPLE_FMT_FLTP;
        converted->sample_rate = rate;
        av_channel_layout_copy(&converted->ch_layout, &layout);
        converted->nb_samples = frame ? frame->nb_samples + 32 : 32;
        if (av_frame_get_buffer(converted.get(), 0) < 0) {
            error = "out of memory";
            return false;
        }
        int n = swr_convert(swr_.get(), converted->data, converted->nb_samples,
                            frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                            frame ? frame->nb_samples : 0);
        if (n < 0) {
            error = "cannot convert the samples: " + AvError(n);
            return false;
        }
        if (n > 0 &&
            av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(converted->data), n) != n) {
            error = "out of memory";
            return false;
        }
        return drainFifo(false);
    };
    auto receiveDecoded = [&]() -> bool {
        for (;;) {
            int rr = avcodec_receive_frame(dec_.get(), decoded.get());
            if (rr == AVERROR(EAGAIN) || rr == AVERROR_EOF) {
                return true;
            }
            if (rr < 0) {
                error = inName + ": cannot decode its samples: " + AvError(rr);
                return false;
            }
            samplesIn += decoded->nb_samples;
            bool ok = convert(decoded.get());
            av_frame_unref(decoded.get());
            if (!ok) {
                return false;
            }
        }
    };
    for (;;) {
        r = av_read_frame(ic, pkt.get());
        if (r == AVERROR_EOF) {
            break;
        }
        if (r < 0) {
            return Fail("cannot read " + inName + ": " + AvError(r));
        }
        r = avcodec_send_packet(dec_.get(), pkt.get());
        av_packet_unref(pkt.get());
        if (r < 0 && r != AVERROR(EAGAIN)) {
            return Fail(inName + ": cannot decode its samples: " + AvError(r));
        }
        if (!receiveDecoded()) {
            return Fail(error);
        }
    }
    avcodec_send_packet(dec_.get(), nullptr);
    if (!receiveDecoded()) {
        return Fail(error);
    }
    if (samplesIn == 0) {
        return Fail(inName + " holds no audio samples");
    }
    if (!convert(nullptr) || !drainFifo(true) || !Encode(nullptr, &error)) {
        return Fail(error);
    }
    r = av_write_trailer(oc);
    if (r < 0) {
        return Fail("cannot finish " + o.output + ": " + AvError(r));
    }
    r = avio_closep(&oc->pb);
    if (r < 0) {
        return Fail("cannot write " + o.output + ": " + AvError(r));
    }
    if (!file.Commit(&error)) {
        return Fail(error);
    }
    av_channel_layout_uninit(&layout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    Options o;
    std::string error;
    if (!ParseArgs(argc, argv, &o, &error)) {
        Fail(error);
        Usage();
        return 2;
    }
    Encoder e;
    return e.Run(o);
}
