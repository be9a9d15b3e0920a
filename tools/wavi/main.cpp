// tools/wavi: `wavi SCRIPT -` writes the script's audio to standard output as 16-bit PCM WAV;
// `wavi SCRIPT FILE` writes it to FILE (under a temporary name until it is complete).
// The sound lasts at least as long as the pictures (silence makes up a shorter track). On a pipe
// the header states the length the sound is served with; in a file it holds the true sizes.
// The script is read through the frame server library beside this program (libavisynth.so),
// with the AviSynth C interface, as x264 reads it.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frameserver/Wav.h"
#include "platform/AtomicFile.h"
#include "platform/AvsLibrary.h"
#include "platform/FileIo.h"
#include "platform/ToolPaths.h"

namespace {

void Error(const std::string& text) {
    std::fprintf(stderr, "wavi: %s\n", text.c_str());
}

// One script opened through the library; the clip and the environment are given back when it
// goes (the library then prints the damage its sources concealed).
struct Session {
    tv::AvsLibrary library;
    AVS_ScriptEnvironment* env = nullptr;
    AVS_Clip* clip = nullptr;

    ~Session() {
        if (clip)
            library.release_clip(clip);
        if (env)
            library.delete_script_environment(env);
    }

    // Opens script; false with *error set.
    bool Open(const std::string& script, std::string* error) {
        if (!library.Load(tv::AvsLibraryPath(tv::ExeDir()), error))
            return false;
        env = library.create_script_environment(AVS_INTERFACE_25);
        if (!env) {
            *error = "the frame server made no script environment";
            return false;
        }
        if (const char* why = library.get_error(env)) {
            *error = why;
            return false;
        }
        AVS_Value name;
        name.type = 's';
        name.array_size = 0;
        name.d.string = script.c_str();
        AVS_Value result = library.invoke(env, "Import", name, nullptr);
        if (result.type == 'e') {
            *error = result.d.string ? result.d.string : "the script cannot be read";
            return false;
        }
        clip = library.take_clip(result, env);
        library.release_value(result);
        if (!clip) {
            *error = script + " does not end with a clip";
            return false;
        }
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: wavi SCRIPT.avs -   (WAV to standard output)\n"
                     "       wavi SCRIPT.avs FILE.wav\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const std::string script = argv[1];
    const std::string target = argv[2];

    Session session;
    std::string error;
    if (!session.Open(script, &error)) {
        Error(error);
        return 1;
    }
    // The library's audio length is the source's stated one until the reading meets the true
    // end; it is read again after every request.
    const AVS_VideoInfo* vi = session.library.get_video_info(session.clip);
    if (!vi || vi->audio_samples_per_second == 0) {
        Error(script + ": the clip has no audio track");
        return 1;
    }
    if (vi->sample_type != AVS_SAMPLE_INT16 || vi->nchannels <= 0) {
        Error(script + ": the frame server serves audio wavi cannot write");
        return 1;
    }
    tv::fs::AudioInfo audio;
    audio.present = true;
    audio.sampleRate = vi->audio_samples_per_second;
    audio.channels = vi->nchannels;
    if (vi->image_type & AVS_IT_HAS_CHANNELMASK)
        audio.channelMask = static_cast<uint64_t>(vi->image_type >> 4) & 0x3FFFF;
    constexpr int64_t kChunk = 8192;
    std::vector<int16_t> buffer(static_cast<size_t>(kChunk) * audio.channels);
    int64_t position = 0;
    // Reads the next chunk into buffer; its length, 0 at the end, -1 on failure. A request
    // that reaches the stated length lets the library look further, so a length of 0 is asked
    // once more after that.
    auto read = [&]() -> int64_t {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const int64_t asked =
                std::min(kChunk, std::max<int64_t>(vi->num_audio_samples - position, 0));
            if (session.library.get_audio(session.clip, buffer.data(), position, asked) != 0) {
                const char* why = session.library.clip_get_error(session.clip);
                error = why ? why : "the audio cannot be read";
                return -1;
            }
            if (asked > 0)
                return std::min(asked, std::max<int64_t>(vi->num_audio_samples - position, 0));
        }
        return 0;
    };
    int64_t got = read();  // a source that fails at once writes nothing
    if (got < 0) {
        Error(error);
        return 1;
    }

    // A file is written under a temporary name beside it until it is complete; a failed run
    // removes it with `part`.
    int fd = 1;
    tv::AtomicFile part;
    const bool toFile = target != "-";
    if (toFile) {
        tv::AtomicFileOptions options;
        options.newMode = 0644;
        if (!part.Create(target, &error, options)) {
            Error(error);
            return 1;
        }
        fd = part.Fd();
    }
    auto fail = [&](const std::string& text) {
        Error(text);
        return 1;
    };

    struct stat st;
    const bool seekable =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::lseek(fd, 0, SEEK_CUR) >= 0;
    const off_t start = seekable ? ::lseek(fd, 0, SEEK_CUR) : 0;
    // What the header states: the length the library gives before the true end is met, or the
    // pictures' when they last longer. A track that ends before it is made up with silence, so
    // that no more is stated than follows.
    tv::fs::VideoInfo video;
    video.fpsNum = vi->fps_numerator;
    video.fpsDen = vi->fps_denominator;
    video.frameCount = vi->num_frames;
    audio.sampleCount = vi->num_audio_samples;
    const int64_t served = tv::fs::ServedSampleCount(video, audio);
    const int64_t blockBytes = static_cast<int64_t>(audio.channels) * sizeof(int16_t);
    std::string header = tv::fs::WavHeader(audio, served > 0 ? served * blockBytes : -1);
    if (!tv::WriteAll(fd, header.data(), header.size()))
        return fail(std::string("cannot write the output: ") + std::strerror(errno));
    int64_t bytes = 0;
    bool trackEnded = false;
    for (;;) {
        if (got == 0) {
            trackEnded = true;
            got = std::min(kChunk, served - position);
            if (got <= 0)
                break;
            std::fill(buffer.begin(), buffer.begin() + got * audio.channels, 0);
        }
        const size_t n = static_cast<size_t>(got * blockBytes);
        if (!tv::WriteAll(fd, buffer.data(), n))
            return fail(std::string("cannot write the output: ") + std::strerror(errno));
        bytes += static_cast<int64_t>(n);
        position += got;
        got = trackEnded ? 0 : read();
        if (got < 0)
            return fail(error + "; the audio is incomplete");
    }
    if (seekable) {
        header = tv::fs::WavHeader(audio, bytes);
        if (::pwrite(fd, header.data(), header.size(), start) !=
            static_cast<ssize_t>(header.size()))
            return fail(std::string("cannot write the output: ") + std::strerror(errno));
    }
    if (toFile && !part.Commit()) {
        Error("cannot write " + target + ": " + std::strerror(errno));
        return 1;
    }
    return 0;
}
