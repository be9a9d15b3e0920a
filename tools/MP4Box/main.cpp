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

#include "tools/common/AtomicFile.h"
#include "tools/common/AvError.h"
#include "tools/common/H264Stream.h"
#include "tools/common/ItunesTags.h"

namespace {

using tv::AvError;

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
    if (n >= 8) {
        std::string box(reinterpret_cast<char*>(b) + 4, 4);
        if (box == "ftyp" || box == "moov" || box == "mdat" || box == "free" || box == "wide" ||
            box == "skip") {
            return InputKind::kMp4;
        }
    }
    if (n >= 4 && b[0] == 0 && b[1] == 0 && (b[2] == 1 || (b[2] == 0 && b[3] == 1))) {
        return InputKind::kH264;
    }
    *error = path + " is neither a raw H.264 stream nor an MP4/M4A file";
    return InputKind::kUnknown;
}

// A source of packets for one or more output streams.
class Source {
  public:
    virtual ~Source() = default;
    // Creates the output streams of this source.
    virtual bool AddStreams(AVFormatContext* oc, std::string* error) = 0;
    // Reads the next packet (timestamps in the output stream's time base, stream_index set to
    // the output stream). False at the end (error empty) or on error.
    virtual bool Read(AVPacket* pkt, AVFormatContext* oc, std::string* error) = 0;
    // Checks made once everything is written (and the writer's memory is freed).
    virtual bool Finish(std::string* /*error*/) { return true; }
};

// Counts the decoder's reports of damaged macroblocks while LastPictureIsComplete runs.
int g_damagedMacroblocks = 0;

void CountDamage(void*, int level, const char* fmt, va_list) {
    if (level <= AV_LOG_ERROR &&
        (std::strstr(fmt, "error while decoding MB") || std::strstr(fmt, "concealing"))) {
        ++g_damagedMacroblocks;
    }
}

// A stream cut short ends in the middle of its last picture's slice data, which only
// entropy decoding reveals. The slice data parses the same whatever the reference pictures
// hold, so decoding the last picture on its own tells whether it is whole.
bool LastPictureIsComplete(const std::vector<uint8_t>& avcc, const AVPacket* last) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) {
        return true;
    }
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    AVPacket* pkt = av_packet_clone(last);
    AVFrame* frame = av_frame_alloc();
    bool complete = true;
    if (dec && pkt && frame) {
        dec->extradata =
            static_cast<uint8_t*>(av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (dec->extradata) {
            std::memcpy(dec->extradata, avcc.data(), avcc.size());
            dec->extradata_size = static_cast<int>(avcc.size());
        }
        dec->thread_count = 1;
        dec->thread_type = 0;
        dec->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
        dec->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
        g_damagedMacroblocks = 0;
        av_log_set_callback(CountDamage);
        if (avcodec_open2(dec, codec, nullptr) == 0) {
            avcodec_send_packet(dec, pkt);
            avcodec_send_packet(dec, nullptr);
            while (avcodec_receive_frame(dec, frame) == 0) {
                av_frame_unref(frame);
            }
        }
        av_log_set_callback(av_log_default_callback);
        complete = g_damagedMacroblocks == 0;
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    return complete;
}

class H264Source : public Source {
  public:
    explicit H264Source(std::string path) : path_(std::move(path)) {}
    ~H264Source() override { av_packet_free(&last_); }

    bool Finish(std::string* error) override {
        if (last_ && !LastPictureIsComplete(stream_.AvcC(), last_)) {
            *error = path_ + " is truncated or damaged: its last picture is incomplete";
            return false;
        }
        return true;
    }

    bool Open(std::string* error) {
        if (!stream_.Open(path_, error)) {
            return false;
        }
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
        pkt->duration = 1;
        pkt->flags = s.key ? AV_PKT_FLAG_KEY : 0;
        pkt->stream_index = index_;
        av_packet_rescale_ts(pkt, tb_, oc->streams[index_]->time_base);
        if (!last_) {
            last_ = av_packet_alloc();
        }
        av_packet_unref(last_);
        if (!last_ || av_packet_ref(last_, pkt) < 0) {
            *error = "out of memory";
            return false;
        }
        return true;
    }

  private:
    std::string path_;
    tv::H264Stream stream_;
    AVPacket* last_ = nullptr;
    AVRational tb_{1, 25};
    int index_ = -1;
};

// Copies streams of an MP4 file: its audio track (-add) or every track (the file being tagged
// or added to).
class Mp4Source : public Source {
  public:
    Mp4Source(std::string path, bool audioOnly) : path_(std::move(path)), audioOnly_(audioOnly) {}
    ~Mp4Source() override { avformat_close_input(&ic_); }

    bool Open(std::string* error) {
        int r = avformat_open_input(&ic_, ("file:" + path_).c_str(), nullptr, nullptr);
        if (r < 0) {
            *error = "cannot read " + path_ + " as MP4: " + AvError(r);
            return false;
        }
        r = avformat_find_stream_info(ic_, nullptr);
        if (r < 0) {
            *error = "cannot read " + path_ + " as MP4: " + AvError(r);
            return false;
        }
        if (std::strstr(ic_->iformat->name, "mp4") == nullptr) {
            *error = path_ + " is not an MP4/M4A file";
            return false;
        }
        map_.assign(ic_->nb_streams, -1);
        if (audioOnly_) {
            int best = av_find_best_stream(ic_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
            if (best < 0) {
                *error = path_ + " has no audio track";
                return false;
            }
            map_[best] = 0;
        } else {
            for (unsigned i = 0; i < ic_->nb_streams; ++i) {
                AVMediaType t = ic_->streams[i]->codecpar->codec_type;
                if (t == AVMEDIA_TYPE_VIDEO || t == AVMEDIA_TYPE_AUDIO ||
                    t == AVMEDIA_TYPE_SUBTITLE) {
                    map_[i] = 0;
                }
            }
            if (ic_->nb_streams == 0) {
                *error = path_ + " has no tracks";
                return false;
            }
        }
        for (unsigned i = 0; i < ic_->nb_streams; ++i) {
            if (map_[i] >= 0 && ic_->streams[i]->codecpar->codec_id == AV_CODEC_ID_NONE) {
                *error = path_ + " holds a track of an unknown kind";
                return false;
            }
        }
        return true;
    }

    AVFormatContext* Input() { return ic_; }

    bool AddStreams(AVFormatContext* oc, std::string* error) override {
        for (unsigned i = 0; i < ic_->nb_streams; ++i) {
            if (map_[i] < 0) {
                continue;
            }
            AVStream* in = ic_->streams[i];
            AVStream* st = avformat_new_stream(oc, nullptr);
            if (!st || avcodec_parameters_copy(st->codecpar, in->codecpar) < 0) {
                *error = "out of memory";
                return false;
            }
            st->codecpar->codec_tag = 0;
            st->time_base = in->time_base;
            st->avg_frame_rate = in->avg_frame_rate;
            st->r_frame_rate = in->r_frame_rate;
            st->sample_aspect_ratio = in->sample_aspect_ratio;
            st->disposition = in->disposition;
            av_dict_copy(&st->metadata, in->metadata, 0);
            map_[i] = st->index;
        }
        return true;
    }

    bool Read(AVPacket* pkt, AVFormatContext* oc, std::string* error) override {
        for (;;) {
            int r = av_read_frame(ic_, pkt);
            if (r == AVERROR_EOF) {
                return false;
            }
            if (r < 0) {
                *error = "cannot read " + path_ + ": " + AvError(r);
                return false;
            }
            int out = map_[pkt->stream_index];
            if (out < 0) {
                av_packet_unref(pkt);
                continue;
            }
            AVRational inTb = ic_->streams[pkt->stream_index]->time_base;
            pkt->stream_index = out;
            pkt->pos = -1;
            av_packet_rescale_ts(pkt, inTb, oc->streams[out]->time_base);
            return true;
        }
    }

  private:
    std::string path_;
    bool audioOnly_;
    AVFormatContext* ic_ = nullptr;
    std::vector<int> map_;
};

struct Options {
    std::vector<std::string> adds;
    bool create = false;
    bool haveTags = false;
    std::string tags;
    std::vector<std::pair<int, std::string>> names;
    std::string target;
};

bool ParseArgs(int argc, char** argv, Options* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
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
        return Fail(kind == InputKind::kH264 ? path + " is a raw H.264 stream, not an MP4 file"
                                             : error);
    }
    Mp4Source src(path, false);
    if (!src.Open(&error)) {
        return Fail(error);
    }
    AVFormatContext* ic = src.Input();
    std::printf("%s: %u track(s), %.3f s\n", path.c_str(), ic->nb_streams,
                ic->duration > 0 ? static_cast<double>(ic->duration) / AV_TIME_BASE : 0.0);
    return 0;
}

int Run(const Options& o) {
    std::string error;
    std::vector<tv::ItunesTag> tags;
    if (o.haveTags && !tv::ParseItunesTags(o.tags, &tags, &error)) {
        return Fail(error);
    }
    if (o.adds.empty() && !o.haveTags && o.names.empty()) {
        if (o.create) {
            return Fail("-new needs at least one -add");
        }
        return CheckFile(o.target);
    }

    // The sources, in track order: the existing file (unless created anew), then the additions.
    std::vector<std::unique_ptr<Source>> sources;
    bool keepExisting = !o.create;
    if (keepExisting && !o.adds.empty()) {
        struct stat st {};
        keepExisting = stat(o.target.c_str(), &st) == 0;
    }
    bool copiesWholeFile = false;
    if (keepExisting) {
        InputKind kind = Sniff(o.target, &error);
        if (kind != InputKind::kMp4) {
            return Fail(kind == InputKind::kH264 ? o.target + " is a raw H.264 stream, not an MP4"
                                                 : error);
        }
        auto src = std::make_unique<Mp4Source>(o.target, false);
        if (!src->Open(&error)) {
            return Fail(error);
        }
        sources.push_back(std::move(src));
        copiesWholeFile = true;
    }
    for (const std::string& add : o.adds) {
        InputKind kind = Sniff(add, &error);
        if (kind == InputKind::kH264) {
            auto src = std::make_unique<H264Source>(add);
            if (!src->Open(&error)) {
                return Fail(error);
            }
            sources.push_back(std::move(src));
        } else if (kind == InputKind::kMp4) {
            auto src = std::make_unique<Mp4Source>(add, true);
            if (!src->Open(&error)) {
                return Fail(error);
            }
            sources.push_back(std::move(src));
        } else {
            return Fail(error);
        }
    }

    tv::AtomicFile out;
    if (!out.Create(o.target, &error)) {
        return Fail(error);
    }
    AVFormatContext* oc = nullptr;
    const std::string outUrl = "file:" + out.TempPath();
    int r = avformat_alloc_output_context2(&oc, nullptr, "mp4", outUrl.c_str());
    if (r < 0) {
        return Fail("cannot set up the MP4 writer: " + AvError(r));
    }
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> ocGuard(
        oc, [](AVFormatContext* c) {
            if (c->pb) {
                avio_closep(&c->pb);
            }
            avformat_free_context(c);
        });
    for (auto& s : sources) {
        if (!s->AddStreams(oc, &error)) {
            return Fail(error);
        }
    }
    if (copiesWholeFile) {
        // Keep the file's own tags; libavformat reads ©too as "encoder" and writes it from
        // "encoding_tool".
        auto* src = static_cast<Mp4Source*>(sources.front().get());
        const AVDictionaryEntry* e = nullptr;
        while ((e = av_dict_get(src->Input()->metadata, "", e, AV_DICT_IGNORE_SUFFIX))) {
            std::string key = e->key;
            if (key == "major_brand" || key == "minor_version" || key == "compatible_brands") {
                continue;
            }
            av_dict_set(&oc->metadata, key == "encoder" ? "encoding_tool" : key.c_str(), e->value,
                        0);
        }
    }
    for (const auto& t : tags) {
        av_dict_set(&oc->metadata, t.key.c_str(), t.value.empty() ? nullptr : t.value.c_str(), 0);
    }
    for (const auto& [track, text] : o.names) {
        if (track > static_cast<int>(oc->nb_streams)) {
            return Fail("-name: there is no track " + std::to_string(track) + " in " + o.target);
        }
        av_dict_set(&oc->streams[track - 1]->metadata, "handler_name", text.c_str(), 0);
    }
    if (oc->nb_streams == 0) {
        return Fail("nothing to write");
    }

    r = avio_open(&oc->pb, outUrl.c_str(), AVIO_FLAG_WRITE);
    if (r < 0) {
        return Fail("cannot write " + out.TempPath() + ": " + AvError(r));
    }
    AVDictionary* muxOpts = nullptr;
    if (copiesWholeFile) {
        // The file is rewritten anyway: put its index at the front.
        av_dict_set(&muxOpts, "movflags", "+faststart", 0);
    }
    r = avformat_write_header(oc, &muxOpts);
    av_dict_free(&muxOpts);
    if (r < 0) {
        return Fail("cannot write the MP4 header: " + AvError(r));
    }

    // Merge the sources by decode time.
    struct Pending {
        AVPacket* pkt = nullptr;
        bool done = false;
    };
    std::vector<Pending> pending(sources.size());
    for (auto& p : pending) {
        p.pkt = av_packet_alloc();
    }
    auto cleanup = [&]() {
        for (auto& p : pending) {
            av_packet_free(&p.pkt);
        }
    };
    auto refill = [&](size_t i) -> bool {
        if (!sources[i]->Read(pending[i].pkt, oc, &error)) {
            if (!error.empty()) {
                return false;
            }
            pending[i].done = true;
        }
        return true;
    };
    for (size_t i = 0; i < sources.size(); ++i) {
        if (!refill(i)) {
            cleanup();
            return Fail(error);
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
            const AVPacket* a = pending[i].pkt;
            const AVPacket* b = pending[best].pkt;
            if (av_compare_ts(a->dts, oc->streams[a->stream_index]->time_base, b->dts,
                              oc->streams[b->stream_index]->time_base) < 0) {
                best = static_cast<int>(i);
            }
        }
        if (best < 0) {
            break;
        }
        r = av_interleaved_write_frame(oc, pending[best].pkt);
        if (r < 0) {
            cleanup();
            return Fail("cannot write " + o.target + ": " + AvError(r));
        }
        if (!refill(best)) {
            cleanup();
            return Fail(error);
        }
    }
    cleanup();
    r = av_write_trailer(oc);
    if (r < 0) {
        return Fail("cannot finish " + o.target + ": " + AvError(r));
    }
    r = avio_closep(&oc->pb);
    if (r < 0) {
        return Fail("cannot write " + o.target + ": " + AvError(r));
    }
    ocGuard.reset();
    for (auto& src : sources) {
        if (!src->Finish(&error)) {
            return Fail(error);
        }
    }
    if (!out.Commit(&error)) {
        return Fail(error);
    }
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
    return Run(o);
}
