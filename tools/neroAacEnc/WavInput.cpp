/*
 * Opens a WAV stream from a file or standard input for libavformat's WAV demuxer and the PCM
 * decoder it names. WavSource wraps the descriptor as the demuxer's custom I/O: Read and Seek
 * track the position and keep the first bytes while they arrive in order. After
 * avformat_open_input has parsed the header, StatedDataBytes reads the data size from those same
 * bytes. OpenWav builds the source, the AVIO context, the format context and the decoder in that
 * order and keeps them in WavInput.
 */
#include "tools/neroAacEnc/WavInput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "media/AvError.h"
#include "platform/FileIo.h"

namespace tv::nero {

namespace {

constexpr size_t kHeadBytes = 64 * 1024;  // of the start kept for the header's own look
constexpr int kBufferBytes = 64 * 1024;

// Reads a little-endian 32-bit value at s[at]; the caller makes sure four bytes are there.
uint32_t Le32(const std::string& s, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

}  // namespace

struct WavSource {
    UniqueFd fd;
    int64_t position = 0;
    std::string head;  // the first bytes read, while they are read in order from the start

    static int Read(void* opaque, uint8_t* buffer, int size) {
        auto* s = static_cast<WavSource*>(opaque);
        const ssize_t n = ReadSome(s->fd.Get(), buffer, static_cast<size_t>(size));
        if (n < 0)
            return AVERROR(errno);
        if (n == 0)
            return AVERROR_EOF;
        // The head grows only while a read continues exactly where it ends, and stops at
        // kHeadBytes; after a seek elsewhere the bytes no longer follow the start, so they are not
        // kept.
        if (s->position == static_cast<int64_t>(s->head.size()) && s->head.size() < kHeadBytes)
            s->head.append(reinterpret_cast<const char*>(buffer),
                           std::min(static_cast<size_t>(n), kHeadBytes - s->head.size()));
        s->position += n;
        return static_cast<int>(n);
    }

    static int64_t Seek(void* opaque, int64_t offset, int whence) {
        auto* s = static_cast<WavSource*>(opaque);
        // AVSEEK_SIZE asks for the total size, known only for a regular file; -1 tells the demuxer
        // it is unknown.
        if (whence == AVSEEK_SIZE) {
            struct stat st;
            return ::fstat(s->fd.Get(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
        }
        // AVSEEK_FORCE is a libavformat flag, not a whence value lseek knows, so it is masked off.
        const off_t at = ::lseek(s->fd.Get(), offset, whence & ~AVSEEK_FORCE);
        if (at < 0)
            return AVERROR(errno);
        s->position = at;
        return at;
    }
};

WavInput::WavInput() = default;
WavInput::~WavInput() = default;
WavInput::WavInput(WavInput&&) noexcept = default;
WavInput& WavInput::operator=(WavInput&&) noexcept = default;

int64_t StatedDataBytes(const std::string& head) {
    if (head.size() < 12 || head.compare(0, 4, "RIFF") != 0 || head.compare(8, 4, "WAVE") != 0)
        return -1;
    // Chunks follow as a 4-byte id, a 4-byte little-endian size and a body padded to even length.
    // Example: a "fmt " chunk of size 16 at 12 puts the next header at 36; size 17 would put it at
    // 38. A header not wholly inside head ends the walk with -1.
    for (size_t at = 12; at + 8 <= head.size();) {
        const uint32_t size = Le32(head, at + 4);
        if (head.compare(at, 4, "data") == 0)
            return size == 0 || size == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(size);
        at += 8 + static_cast<size_t>(size) + (size & 1);
    }
    return -1;
}

bool OpenWav(const std::string& path, const std::string& name, bool ignoreLength, WavInput* in,
             std::string* error) {
    // A WAV stream needs small buffers only. FFmpeg allocates what a chunk header claims (a
    // LIST chunk of 900 MB of tags is zeroed before it is read): such a header fails as an
    // allocation error instead.
    av_max_alloc(64 << 20);
    in->source = std::make_unique<WavSource>();
    if (path == "-") {
        // Standard input is duplicated to a descriptor of 3 or above with close-on-exec, so
        // closing this one leaves descriptor 0 open; a failed duplication is reported just below.
        in->source->fd.Reset(::fcntl(0, F_DUPFD_CLOEXEC, 3));
    } else {
        in->source->fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in->source->fd) {
            *error = "cannot open " + name + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!in->source->fd) {
        *error = "cannot read " + name + ": " + std::strerror(errno);
        return false;
    }
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferBytes));
    in->io.reset(buffer ? avio_alloc_context(buffer, kBufferBytes, 0, in->source.get(),
                                             WavSource::Read, nullptr, WavSource::Seek)
                        : nullptr);
    AVFormatContext* raw = avformat_alloc_context();
    if (!in->io || !raw) {
        // When avio_alloc_context failed, the buffer was never handed over and is freed here.
        if (!in->io)
            av_free(buffer);
        avformat_free_context(raw);
        *error = "out of memory";
        return false;
    }
    struct stat st;
    // Without seeking, the demuxer reads a pipe strictly in order.
    if (::fstat(in->source->fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        in->io->seekable = 0;  // a pipe: read in order, never sought
    raw->pb = in->io.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    tv::av::Dictionary inOpts;
    if (ignoreLength) {
        inOpts.Set("ignore_length", "1");
    }
    int r = avformat_open_input(&raw, nullptr, av_find_input_format("wav"), inOpts.Address());
    // On failure avformat_open_input frees raw itself, so it goes into format only after success.
    if (r < 0) {
        *error = name + " is not a readable WAV stream (" + AvError(r) + ")";
        return false;
    }
    in->format.reset(raw);
    // The demuxer has read the header through Read by now, so head holds its first bytes; a data
    // chunk beyond what head kept yields -1.
    in->statedDataBytes = StatedDataBytes(in->source->head);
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
