// tools/wavi: `wavi SCRIPT -` writes the script's audio to standard output as 16-bit PCM WAV;
// `wavi SCRIPT FILE` writes it to FILE (under a temporary name until it is complete).
// The sound lasts at least as long as the pictures (silence makes up a shorter track). On a pipe
// the header states the length the sound is served with; in a file it holds the true sizes.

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

#include "frameserver/Damage.h"
#include "frameserver/Script.h"
#include "frameserver/Wav.h"
#include "platform/AtomicFile.h"
#include "platform/FileIo.h"

namespace {

void Error(const std::string& text) {
    std::fprintf(stderr, "wavi: %s\n", text.c_str());
}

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

    tv::fs::ClipPtr clip;
    std::unique_ptr<tv::fs::AudioReader> reader;
    const tv::fs::AudioInfo* audio = nullptr;
    std::vector<int16_t> buffer;
    int64_t got = 0;
    try {
        clip = tv::fs::LoadScript(script);
        audio = &clip->Audio();
        if (!audio->present) {
            Error(script + ": the clip has no audio track");
            return 1;
        }
        reader = clip->OpenAudio();
        buffer.resize(static_cast<size_t>(8192) * audio->channels);
        got = reader->Read(buffer.data(), 8192);  // a source that fails at once writes nothing
    } catch (const std::exception& e) {
        Error(e.what());
        return 1;
    }

    // A file is written under a temporary name beside it until it is complete; a failed run
    // removes it with `part`.
    int fd = 1;
    tv::AtomicFile part;
    const bool toFile = target != "-";
    if (toFile) {
        std::string error;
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
    const int64_t blockBytes = static_cast<int64_t>(audio->channels) * sizeof(int16_t);
    const int64_t served = tv::fs::ServedSampleCount(clip->Video(), *audio);
    std::string header = tv::fs::WavHeader(*audio, served > 0 ? served * blockBytes : -1);
    if (!tv::WriteAll(fd, header.data(), header.size()))
        return fail(std::string("cannot write the output: ") + std::strerror(errno));
    int64_t bytes = 0;
    try {
        bool trackEnded = false;
        for (;;) {
            if (got == 0) {
                // The track has ended; when the pictures go on, silence up to their end.
                trackEnded = true;
                got = std::min<int64_t>(8192, served - bytes / blockBytes);
                if (got <= 0)
                    break;
                std::fill(buffer.begin(), buffer.begin() + got * audio->channels, 0);
            }
            const size_t n = static_cast<size_t>(got * blockBytes);
            if (!tv::WriteAll(fd, buffer.data(), n))
                return fail(std::string("cannot write the output: ") + std::strerror(errno));
            bytes += static_cast<int64_t>(n);
            got = trackEnded ? 0 : reader->Read(buffer.data(), 8192);
        }
    } catch (const std::exception& e) {
        return fail(std::string(e.what()) + "; the audio is incomplete");
    }
    if (seekable) {
        header = tv::fs::WavHeader(*audio, bytes);
        if (::pwrite(fd, header.data(), header.size(), start) !=
            static_cast<ssize_t>(header.size()))
            return fail(std::string("cannot write the output: ") + std::strerror(errno));
    }
    if (toFile && !part.Commit()) {
        Error("cannot write " + target + ": " + std::strerror(errno));
        return 1;
    }
    tv::fs::PrintConcealedDamage();  // never hidden, though the sound went through
    return 0;
}
