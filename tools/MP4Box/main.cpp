// MP4Box: builds and tags MP4 files on libavformat.
//
//   MP4Box -add STREAM.264 [-add AUDIO.m4a] -new OUT.mp4   create OUT.mp4 anew from the streams
//   MP4Box -itags artist=A:name=T:tool=X -name 1=TEXT OUT.mp4   tag an existing file
//   MP4Box OUT.mp4                                          check a file, leave it as it is
//
// A raw H.264 stream is timed by its own parameter sets and picture order (see H264Stream);
// from an .m4a or .mp4 the audio track is copied. The output is written under a temporary
// name and renamed when complete, so a failed run leaves an earlier file intact.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "media/AvError.h"
#include "media/AvObjects.h"
#include "media/h264/H264Stream.h"
#include "platform/AtomicFile.h"
#include "tools/MP4Box/Mp4Source.h"
#include "tools/common/ItunesTags.h"

namespace {

using tv::AvError;
using tv::mp4box::Mp4Source;
using tv::mp4box::Source;

// Prints the message after the tool's name and gives exit status 1 for the caller to return.
int Fail(const std::string& message) {
    std::fprintf(stderr, "MP4Box: %s\n", message.c_str());
    return 1;
}

void Usage() {
    std::fprintf(stderr,
                 "usage: MP4Box [-add FILE]... [-new] [-itags key=value:...] [-name N=TEXT] FILE\n"
                 "  -add FILE     add a raw H.264 stream (Annex B) or the audio track of an "
                 ".m4a/.mp4\n"
                 "  -new          create FILE anew instead of adding to it\n"
                 "  -itags TAGS   iTunes tags: artist, name, tool, album, album_artist, comment,\n"
                 "                created, genre, writer (\\: is a colon, \\\\ a backslash)\n"
                 "  -name N=TEXT  name (handler name) of track N\n"
                 "  FILE alone    check that FILE is a readable MP4; it is left unchanged\n");
}

enum class InputKind { kMissing, kH264, kMp4, kUnknown };

// Classifies a file by its first 12 bytes: an MP4 box type at offset 4 or an Annex B start code at
// offset 0. A missing file gives kMissing and any other unusable one kUnknown, each with a message
// in error.
InputKind Sniff(const std::string& path, std::string* error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return InputKind::kMissing;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = path + " is not a file";
        return InputKind::kUnknown;
    }
    std::ifstream in(path, std::ios::binary);
    unsigned char b[12] = {};
    in.read(reinterpret_cast<char*>(b), sizeof b);
    size_t n = static_cast<size_t>(in.gcount());
    if (n == 0) {
        *error = path + " is empty";
        return InputKind::kUnknown;
    }
    // The first MP4 box starts with a 4-byte size and then its 4-letter type, e.g. 00 00 00 20
    // followed by ftyp.
    if (n >= 8) {
        std::string box(reinterpret_cast<char*>(b) + 4, 4);
        if (box == "ftyp" || box == "moov" || box == "mdat" || box == "free" || box == "wide" ||
            box == "skip") {
            return InputKind::kMp4;
        }
    }
    // A raw H.264 stream starts with the start code 00 00 01 or 00 00 00 01; a file shorter than 4
    // bytes never matches.
    if (n >= 4 && b[0] == 0 && b[1] == 0 && (b[2] == 1 || (b[2] == 0 && b[3] == 1))) {
        return InputKind::kH264;
    }
    *error = path + " is neither a raw H.264 stream nor an MP4/M4A file";
    return InputKind::kUnknown;
}

// Counts the decoder's reports of damaged macroblocks while LastPictureIsComplete runs.
int g_damagedMacroblocks = 0;

void CountDamage(void*, int level, const char* fmt, va_list) {
    // Slice header errors are not counted: decoded alone, a whole picture whose reference
    // lists name pictures before it reports them too. A cut inside a slice header is found by
    // our own reader, which reads every slice header to its end.
    if (level <= AV_LOG_ERROR &&
        (std::strstr(fmt, "error while decoding MB") || std::strstr(fmt, "concealing"))) {
        // Counts reports, not macroblocks: any one message at error level or worse whose format
        // matches adds one.
        ++g_damagedMacroblocks;
    }
}

// A stream cut short ends in the middle of its last picture's slice data, which only
// entropy decoding reveals. The slice data parses the same whatever the reference pictures
// hold, so decoding the last picture on its own tells whether it is whole.
bool LastPictureIsComplete(const std::vector<uint8_t>& avcc, const AVPacket* last) {
    // Without an H.264 decoder, or when an allocation fails below, the check cannot run and the
    // picture is taken as whole.
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) {
        return true;
    }
    tv::av::CodecContextPtr dec = tv::av::MakeCodecContext(codec);
    tv::av::PacketPtr pkt(av_packet_clone(last));
    tv::av::FramePtr frame = tv::av::MakeFrame();
    if (!dec || !pkt || !frame) {
        return true;
    }
    // The avcC record gives the decoder its parameter sets; the padding is zero-filled because
    // decoders may read past extradata. If this allocation fails, decoding goes on without it.
    dec->extradata = static_cast<uint8_t*>(av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (dec->extradata) {
        std::memcpy(dec->extradata, avcc.data(), avcc.size());
        dec->extradata_size = static_cast<int>(avcc.size());
    }
    // One thread and no frame threading make the decode, and so every log callback, happen within
    // the calls below, before the counter is read.
    dec->thread_count = 1;
    dec->thread_type = 0;
    // Corrupt output is allowed and every frame shown, so a damaged picture is still decoded
    // through and its errors are logged.
    dec->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
    dec->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
    g_damagedMacroblocks = 0;
    // The callback is installed only around this decode and the default one is put back
    // afterwards.
    av_log_set_callback(CountDamage);
    if (avcodec_open2(dec.get(), codec, nullptr) == 0) {
        // The null packet drains the decoder so a delayed frame comes out; frames are thrown away
        // since only the log matters.
        avcodec_send_packet(dec.get(), pkt.get());
        avcodec_send_packet(dec.get(), nullptr);
        while (avcodec_receive_frame(dec.get(), frame.get()) == 0) {
            av_frame_unref(frame.get());
        }
    }
    av_log_set_callback(av_log_default_callback);
    // A single counted report, such as one concealing message, marks the picture incomplete.
    return g_damagedMacroblocks == 0;
}

// Wraps an H264Stream as a Source: Open reads the stream's parameters, AddStreams describes one
// video stream from them, Read turns each sample into a packet and keeps a reference to it, and
// Finish decodes that last packet to check it is whole.
class H264Source : public Source {
  public:
    explicit H264Source(std::string path) : path_(std::move(path)) {}
    // With no packet read, last_ is null and nothing is checked.
    bool Finish(std::string* error) override {
        if (last_ && !LastPictureIsComplete(stream_.AvcC(), last_.get())) {
            *error = path_ + " is truncated or damaged: its last picture is incomplete";
            return false;
        }
        return true;
    }

    bool Open(std::string* error) {
        if (!stream_.Open(path_, error)) {
            return false;
        }
        // Missing timing is only a warning; the run goes on with whatever time base the stream
        // reports.
        if (!stream_.HasTiming()) {
            std::fprintf(stderr,
                         "MP4Box: warning: %s carries no timing information; assuming 25 fps\n",
                         path_.c_str());
        }
        return true;
    }

    bool AddStreams(AVFormatContext* oc, std::string* error) override {
        AVStream* st = avformat_new_stream(oc, nullptr);
        if (!st) {
            *error = "out of memory";
            return false;
        }
        index_ = st->index;
        AVCodecParameters* par = st->codecpar;
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = AV_CODEC_ID_H264;
        par->width = stream_.Width();
        par->height = stream_.Height();
        par->sample_aspect_ratio = {stream_.SarNum(), stream_.SarDen()};
        par->profile = stream_.Profile();
        par->level = stream_.Level();
        par->video_delay = stream_.ReorderDepth();
        const auto& avcc = stream_.AvcC();
        par->extradata =
            static_cast<uint8_t*>(av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!par->extradata) {
            *error = "out of memory";
            return false;
        }
        std::memcpy(par->extradata, avcc.data(), avcc.size());
        par->extradata_size = static_cast<int>(avcc.size());
        // The stream's own time base becomes the output's, and since each sample lasts one tick
        // the frame rate is its inverse, e.g. 1/50 gives 50/1.
        tb_ = {stream_.TimeBaseNum(), stream_.TimeBaseDen()};
        st->time_base = tb_;
        st->avg_frame_rate = {tb_.den, tb_.num};
        st->r_frame_rate = st->avg_frame_rate;
        return true;
    }

    bool Read(AVPacket* pkt, AVFormatContext* oc, std::string* error) override {
        tv::H264Stream::Sample s;
        if (!stream_.Next(&s, error)) {
            return false;
        }
        if (av_new_packet(pkt, static_cast<int>(s.data.size())) < 0) {
            *error = "out of memory";
            return false;
        }
        std::memcpy(pkt->data, s.data.data(), s.data.size());
        pkt->pts = s.pts;
        pkt->dts = s.dts;
        // One tick of tb_ per sample, the same rule that makes avg_frame_rate den/num.
        pkt->duration = 1;
        pkt->flags = s.key ? AV_PKT_FLAG_KEY : 0;
        pkt->stream_index = index_;
        // The writer may have changed the stream's time base when the header was written, so the
        // packet is rescaled to it.
        av_packet_rescale_ts(pkt, tb_, oc->streams[index_]->time_base);
        if (!last_) {
            last_ = tv::av::MakePacket();
        }
        if (!last_) {
            *error = "out of memory";
            return false;
        }
        // last_ is re-referenced to each packet in turn, so after the final Read it holds the last
        // picture for Finish.
        av_packet_unref(last_.get());
        if (av_packet_ref(last_.get(), pkt) < 0) {
            *error = "out of memory";
            return false;
        }
        return true;
    }

  private:
    std::string path_;
    tv::H264Stream stream_;
    tv::av::PacketPtr last_;  // the last picture read, for Finish
    // Overwritten in AddStreams before Read uses it.
    AVRational tb_{1, 25};
    // Index of this source's output stream, set in AddStreams.
    int index_ = -1;
};

// adds keep their command-line order, which becomes track order after any existing file; names
// pair a track number from 1 with its text.
struct Options {
    std::vector<std::string> adds;
    bool create = false;
    bool haveTags = false;
    std::string tags;
    std::vector<std::pair<int, std::string>> names;
    std::string target;
};

// Options and the single file name may come in any order; an option that takes a value consumes
// the next argument.
bool ParseArgs(int argc, char** argv, Options* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the value and moves i past it; at the end of the arguments it
        // sets an error naming the option and gives null.
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                *error = a + " needs " + what;
                return nullptr;
            }
            return argv[++i];
        };
        if (a == "-add") {
            const char* v = value("a file");
            if (!v) {
                return false;
            }
            o->adds.push_back(v);
        } else if (a == "-new") {
            o->create = true;
        } else if (a == "-itags") {
            const char* v = value("tags");
            if (!v) {
                return false;
            }
            o->haveTags = true;
            o->tags = v;
        } else if (a == "-name") {
            const char* v = value("TRACK=TEXT");
            if (!v) {
                return false;
            }
            std::string s = v;
            size_t eq = s.find('=');
            char* end = nullptr;
            // The number must end exactly at '=': "2=Audio" gives track 2 and text Audio, while
            // "2x=A", "=A" (parsed as 0) and "0=A" are refused, as is any track above 1024.
            long track = eq == std::string::npos ? 0 : std::strtol(s.c_str(), &end, 10);
            if (eq == std::string::npos || end != s.c_str() + eq || track < 1 || track > 1024) {
                *error = "-name needs TRACK=TEXT with a track number from 1, not \"" + s + "\"";
                return false;
            }
            o->names.emplace_back(static_cast<int>(track), s.substr(eq + 1));
        } else if (a == "-h" || a == "-help" || a == "--help") {
            Usage();
            std::exit(0);
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            *error = "unknown option " + a;
            return false;
        } else if (o->target.empty()) {
            o->target = a;
        } else {
            *error = "more than one output file given (" + o->target + ", " + a + ")";
            return false;
        }
    }
    if (o->target.empty()) {
        *error = "no file given";
        return false;
    }
    return true;
}

// Checks that a file is an MP4 that libavformat reads, without changing it.
int CheckFile(const std::string& path) {
    std::string error;
    InputKind kind = Sniff(path, &error);
    if (kind != InputKind::kMp4) {
        // A raw stream gets its own message; the other kinds pass on Sniff's.
        return Fail(kind == InputKind::kH264 ? path + " is a raw H.264 stream, not an MP4 file"
                                             : error);
    }
    // Choosing every track also refuses files holding a track with no known codec.
    Mp4Source src(path, false);
    if (!src.Open(&error)) {
        return Fail(error);
    }
    AVFormatContext* ic = src.Input();
    // duration is in AV_TIME_BASE units (microseconds), e.g. 12500000 prints 12.500 s; an unknown
    // duration prints 0.000.
    std::printf("%s: %u track(s), %.3f s\n", path.c_str(), ic->nb_streams,
                ic->duration > 0 ? static_cast<double>(ic->duration) / AV_TIME_BASE : 0.0);
    return 0;
}

// One run that writes o.target: its sources, in track order, and the MP4 writer. Each step
// returns false with its message in error_.
class Muxer {
  public:
    // Keeps a reference to the options, which must outlive the Muxer.
    explicit Muxer(const Options& o) : o_(o) {}
    int Run();

  private:
    bool OpenSources();
    bool OpenSource(const std::string& add);
    bool SetUpOutput(const std::vector<tv::ItunesTag>& tags);
    void CopyTagsOfExisting();
    bool WriteHeader();
    bool WritePackets();
    bool Finish();

    const Options& o_;
    std::string error_;
    std::vector<std::unique_ptr<Source>> sources_;
    bool copiesWholeFile_ = false;
    tv::AtomicFile out_;
    std::string outUrl_;
    tv::av::OutputFormatPtr oc_;
};

// The sources, in track order: the existing file (unless created anew), then the additions.
bool Muxer::OpenSources() {
    // Without -new the target's tracks are kept; with additions a target that does not exist yet
    // is simply created, while tagging alone needs it to exist.
    bool keepExisting = !o_.create;
    if (keepExisting && !o_.adds.empty()) {
        struct stat st {};
        keepExisting = stat(o_.target.c_str(), &st) == 0;
    }
    if (keepExisting) {
        InputKind kind = Sniff(o_.target, &error_);
        // For kMissing and kUnknown, Sniff already left its message in error_.
        if (kind != InputKind::kMp4) {
            if (kind == InputKind::kH264) {
                error_ = o_.target + " is a raw H.264 stream, not an MP4";
            }
            return false;
        }
        auto src = std::make_unique<Mp4Source>(o_.target, false);
        if (!src->Open(&error_)) {
            return false;
        }
        sources_.push_back(std::move(src));
        // When set, sources_.front() is this Mp4Source, which CopyTagsOfExisting relies on.
        copiesWholeFile_ = true;
    }
    for (const std::string& add : o_.adds) {
        if (!OpenSource(add)) {
            return false;
        }
    }
    return true;
}

// A failed Sniff returns false with Sniff's message; an MP4 addition gives only its audio track.
bool Muxer::OpenSource(const std::string& add) {
    InputKind kind = Sniff(add, &error_);
    if (kind == InputKind::kH264) {
        auto src = std::make_unique<H264Source>(add);
        if (!src->Open(&error_)) {
            return false;
        }
        sources_.push_back(std::move(src));
        return true;
    }
    if (kind == InputKind::kMp4) {
        auto src = std::make_unique<Mp4Source>(add, true);
        if (!src->Open(&error_)) {
            return false;
        }
        sources_.push_back(std::move(src));
        return true;
    }
    return false;
}

// Keeps the file's own tags; libavformat reads ©too as "encoder" and writes it from
// "encoding_tool".
void Muxer::CopyTagsOfExisting() {
    // The cast holds because this runs only when copiesWholeFile_ was set, and that happens only
    // after the existing file's Mp4Source went first into sources_.
    auto* src = static_cast<Mp4Source*>(sources_.front().get());
    const AVDictionaryEntry* e = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, so the loop walks the whole
    // dictionary.
    while ((e = av_dict_get(src->Input()->metadata, "", e, AV_DICT_IGNORE_SUFFIX))) {
        std::string key = e->key;
        // Brand fields describe the file type and are left to the writer.
        if (key == "major_brand" || key == "minor_version" || key == "compatible_brands") {
            continue;
        }
        av_dict_set(&oc_->metadata, key == "encoder" ? "encoding_tool" : key.c_str(), e->value, 0);
    }
}

// The temporary output file and the writer's streams, tags and track names.
bool Muxer::SetUpOutput(const std::vector<tv::ItunesTag>& tags) {
    // The writer targets out_'s temporary path; o_.target is not touched until Commit.
    if (!out_.Create(o_.target, &error_)) {
        return false;
    }
    outUrl_ = "file:" + out_.TempPath();
    int r = tv::av::AllocOutput(&oc_, "mp4", outUrl_);
    if (r < 0) {
        error_ = "cannot set up the MP4 writer: " + AvError(r);
        return false;
    }
    AVFormatContext* oc = oc_.get();
    // Sources add streams in their order, so track N for -name is the Nth stream added.
    for (auto& s : sources_) {
        if (!s->AddStreams(oc, &error_)) {
            return false;
        }
    }
    if (copiesWholeFile_) {
        CopyTagsOfExisting();
    }
    for (const auto& t : tags) {
        // Command-line tags come after the copied ones and replace them; an empty value passes
        // null, which removes the key.
        av_dict_set(&oc->metadata, t.key.c_str(), t.value.empty() ? nullptr : t.value.c_str(), 0);
    }
    for (const auto& [track, text] : o_.names) {
        // With two tracks, -name 3=X fails while -name 2=X names the second stream.
        if (track > static_cast<int>(oc->nb_streams)) {
            error_ = "-name: there is no track " + std::to_string(track) + " in " + o_.target;
            return false;
        }
        av_dict_set(&oc->streams[track - 1]->metadata, "handler_name", text.c_str(), 0);
    }
    // Checked last: an existing file whose tracks are all data streams, for example, yields no
    // output stream.
    if (oc->nb_streams == 0) {
        error_ = "nothing to write";
        return false;
    }
    return true;
}

bool Muxer::WriteHeader() {
    AVFormatContext* oc = oc_.get();
    int r = avio_open(&oc->pb, outUrl_.c_str(), AVIO_FLAG_WRITE);
    if (r < 0) {
        error_ = "cannot write " + out_.TempPath() + ": " + AvError(r);
        return false;
    }
    tv::av::Dictionary muxOpts;
    if (copiesWholeFile_) {
        // The file is rewritten anyway: put its index at the front.
        muxOpts.Set("movflags", "+faststart");
    }
    // The writer may change stream time bases here, which is why each Read rescales to oc->streams
    // rather than keeping its own base.
    r = avformat_write_header(oc, muxOpts.Address());
    if (r < 0) {
        error_ = "cannot write the MP4 header: " + AvError(r);
        return false;
    }
    return true;
}

// Merges the sources' packets by decode time.
bool Muxer::WritePackets() {
    // Each source holds one pending packet; the loop writes the one with the earliest decode time
    // and refills only that source, so packets leave in dts order across all sources.
    AVFormatContext* oc = oc_.get();
    struct Pending {
        tv::av::PacketPtr pkt = tv::av::MakePacket();
        bool done = false;
    };
    std::vector<Pending> pending(sources_.size());
    // A false Read with empty error_ means that source has ended and one with a message is a
    // failure, so error_ must be empty when reading starts.
    auto refill = [&](size_t i) -> bool {
        if (!sources_[i]->Read(pending[i].pkt.get(), oc, &error_)) {
            if (!error_.empty()) {
                return false;
            }
            pending[i].done = true;
        }
        return true;
    };
    for (size_t i = 0; i < sources_.size(); ++i) {
        if (!refill(i)) {
            return false;
        }
    }
    for (;;) {
        int best = -1;
        for (size_t i = 0; i < pending.size(); ++i) {
            if (pending[i].done) {
                continue;
            }
            if (best < 0) {
                best = static_cast<int>(i);
                continue;
            }
            const AVPacket* a = pending[i].pkt.get();
            const AVPacket* b = pending[best].pkt.get();
            // av_compare_ts compares across time bases: dts 2 at 1/25 (0.08 s) beats dts 4096 at
            // 1/44100 (about 0.093 s); on equal times the lower source index wins.
            if (av_compare_ts(a->dts, oc->streams[a->stream_index]->time_base, b->dts,
                              oc->streams[b->stream_index]->time_base) < 0) {
                best = static_cast<int>(i);
            }
        }
        // No source has a packet left, so every one has ended.
        if (best < 0) {
            return true;
        }
        // av_interleaved_write_frame takes over the packet's data and leaves the packet blank, so
        // Read can fill it again.
        int r = av_interleaved_write_frame(oc, pending[best].pkt.get());
        if (r < 0) {
            error_ = "cannot write " + o_.target + ": " + AvError(r);
            return false;
        }
        if (!refill(best)) {
            return false;
        }
    }
}

// Completes the file, frees the writer, lets the sources check what they read, and renames.
bool Muxer::Finish() {
    int r = av_write_trailer(oc_.get());
    if (r < 0) {
        error_ = "cannot finish " + o_.target + ": " + AvError(r);
        return false;
    }
    // Closing here reports write errors that buffered output could still hold back.
    r = avio_closep(&oc_->pb);
    if (r < 0) {
        error_ = "cannot write " + o_.target + ": " + AvError(r);
        return false;
    }
    // The writer is freed before the sources' checks, the order the Source interface states for
    // Finish.
    oc_.reset();
    for (auto& src : sources_) {
        if (!src->Finish(&error_)) {
            return false;
        }
    }
    // The temporary file replaces the target only after every check has passed.
    return out_.Commit(&error_);
}

int Muxer::Run() {
    std::vector<tv::ItunesTag> tags;
    // Tags are parsed first, so a bad -itags fails before any file is opened.
    if (o_.haveTags && !tv::ParseItunesTags(o_.tags, &tags, &error_)) {
        return Fail(error_);
    }
    // With only a file name the tool checks that file; -new with nothing to add is refused.
    if (o_.adds.empty() && !o_.haveTags && o_.names.empty()) {
        if (o_.create) {
            return Fail("-new needs at least one -add");
        }
        return CheckFile(o_.target);
    }
    // The steps run in this order and stop at the first failure: sources open before their streams
    // are added, streams and tags set before the header, and the trailer written before the
    // sources' checks and Commit, which a failed run never reaches.
    if (!OpenSources() || !SetUpOutput(tags) || !WriteHeader() || !WritePackets() || !Finish()) {
        return Fail(error_);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // libavformat logs only errors and worse.
    av_log_set_level(AV_LOG_ERROR);
    Options o;
    std::string error;
    // Argument errors print the message and the usage and exit with status 2; failures inside Run
    // give 1.
    if (!ParseArgs(argc, argv, &o, &error)) {
        Fail(error);
        Usage();
        return 2;
    }
    Muxer muxer(o);
    return muxer.Run();
}
