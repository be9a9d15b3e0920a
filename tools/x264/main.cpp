// tools/x264: the x264 that Tessavel runs. An input ending in ".avs" is opened through the frame
// server and fed to Debian's x264 as YUV4MPEG2 on a pipe, with --frames set to the clip's frame
// count (so that x264 prints its percentage progress). Every other option goes to x264 as it is,
// and x264's output and exit status come back unchanged. Any other input goes straight to x264.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frameserver/Colour.h"
#include "frameserver/Damage.h"
#include "frameserver/FrameCache.h"
#include "frameserver/Script.h"
#include "frameserver/Serve.h"
#include "frameserver/filters/Filters.h"
#include "platform/AtomicFile.h"
#include "platform/FileIo.h"
#include "platform/Process.h"

namespace {

constexpr const char* kX264 = "/usr/bin/x264";

bool EndsWithAvs(const std::string& s) {
    if (s.size() < 4)
        return false;
    std::string ext = s.substr(s.size() - 4);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".avs";
}

bool IsOutputOption(const std::string& a) {
    return a == "-o" || a == "--output";
}

void Error(const std::string& text) {
    std::fprintf(stderr, "avs [error]: %s\n", text.c_str());
}

// A crash while the frame server runs in this process is named on standard error before the
// process ends by the signal, so the probe and the video stage can say what happened. The lines
// are made before any crash: the handler only writes.
struct CrashNote {
    int signal;
    struct sigaction previous;
    char line[160];
    size_t length;
};
CrashNote gCrashNotes[] = {{SIGSEGV, {}, {}, 0},
                           {SIGBUS, {}, {}, 0},
                           {SIGFPE, {}, {}, 0},
                           {SIGILL, {}, {}, 0},
                           {SIGABRT, {}, {}, 0}};

void OnCrash(int sig) {
    for (CrashNote& note : gCrashNotes) {
        if (note.signal != sig)
            continue;
        ssize_t ignored = ::write(2, note.line, note.length);
        (void)ignored;
        // The handler that was there before (the default, or a sanitizer's) takes it from here:
        // a fault happens again when we return, a sent signal is sent again.
        ::sigaction(sig, &note.previous, nullptr);
        ::raise(sig);
        return;
    }
}

void NameCrashes(const std::string& script) {
    for (CrashNote& note : gCrashNotes) {
        const std::string text = "avs [error]: " + script + ": the frame server crashed (signal " +
                                 std::to_string(note.signal) + ", " + ::strsignal(note.signal) +
                                 ")\n";
        note.length = std::min(text.size(), sizeof note.line);
        std::memcpy(note.line, text.data(), note.length);
        struct sigaction sa = {};
        sa.sa_handler = OnCrash;
        sigemptyset(&sa.sa_mask);
        ::sigaction(note.signal, &sa, &note.previous);
    }
}

int ExecX264(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    args[0] = const_cast<char*>(kX264);
    args.push_back(nullptr);
    ::execv(kX264, args.data());
    std::fprintf(stderr, "x264: cannot start %s: %s\n", kX264, std::strerror(errno));
    return 127;
}

bool IsRegularOutput(const std::string& out) {
    return !out.empty() && out != "-" && out.compare(0, 5, "/dev/") != 0;
}

// The value of option name in args ("--name value" or "--name=value"), empty when absent.
std::string OptionValue(const std::vector<std::string>& args, const std::string& name) {
    std::string value;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == name && i + 1 < args.size())
            value = args[i + 1];
        else if (args[i].compare(0, name.size() + 1, name + "=") == 0)
            value = args[i].substr(name.size() + 1);
    }
    return value;
}

// The clip in the colours that args name, and in *extra the options that state the rest of
// its description (and its limited range) to x264.
tv::fs::ClipPtr WithColourOptions(tv::fs::ClipPtr clip, const std::vector<std::string>& args,
                                  std::vector<std::string>* extra) {
    struct Part {
        const char* option;
        int (*code)(const std::string&);
        std::string (*name)(int);
        int tv::fs::ColourDescription::*field;
    };
    static const Part kParts[] = {
        {"--colormatrix", tv::fs::X264MatrixCode, tv::fs::X264MatrixName,
         &tv::fs::ColourDescription::matrix},
        {"--colorprim", tv::fs::X264PrimariesCode, tv::fs::X264PrimariesName,
         &tv::fs::ColourDescription::primaries},
        {"--transfer", tv::fs::X264TransferCode, tv::fs::X264TransferName,
         &tv::fs::ColourDescription::transfer},
    };
    tv::fs::ColourDescription wanted;
    bool named[3] = {false, false, false};
    bool any = false;
    for (int i = 0; i < 3; ++i) {
        const std::string value = OptionValue(args, kParts[i].option);
        if (value.empty())
            continue;
        const int code = kParts[i].code(value);
        if (code < 0)
            continue;  // x264 itself reports a name it does not know
        named[i] = true;
        any = any || code != 2;
        wanted.*kParts[i].field = code;
    }
    if (any)
        clip = tv::fs::ConvertColours(clip, wanted);
    const tv::fs::ColourDescription& has = clip->Video().colour;
    for (int i = 0; i < 3; ++i) {
        const std::string name = kParts[i].name(has.*kParts[i].field);
        if (!named[i] && !name.empty())
            extra->insert(extra->end(), {kParts[i].option, name});
    }
    if (OptionValue(args, "--range").empty())
        extra->insert(extra->end(), {"--range", "tv"});
    return clip;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // A two-pass encode decodes its source once: pass 1 keeps the frames, pass 2 reads them.
    tv::fs::ExportFrameCacheEnvironment(args);
    int input = -1;
    for (int i = static_cast<int>(args.size()) - 1; i >= 0; --i) {
        if (!args[i].empty() && args[i][0] != '-' && (i == 0 || !IsOutputOption(args[i - 1]))) {
            input = i;
            break;
        }
    }
    if (input < 0 || !EndsWithAvs(args[input]))
        return ExecX264(argc, argv);

    ::signal(SIGPIPE, SIG_IGN);
    const std::string script = args[input];
    NameCrashes(script);

    // x264's own arguments: ours with the input replaced by the pipe, --frames taken out
    // (and put back as the clip's count), and the output written under a temporary name.
    std::vector<std::string> x264Args{kX264};
    long long framesAsked = -1;
    std::string output;
    size_t outputArg = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (static_cast<int>(i) == input) {
            x264Args.push_back("-");
            continue;
        }
        if (a == "--frames" && i + 1 < args.size()) {
            framesAsked = std::atoll(args[++i].c_str());
            continue;
        }
        if (a.compare(0, 9, "--frames=") == 0) {
            framesAsked = std::atoll(a.c_str() + 9);
            continue;
        }
        x264Args.push_back(a);
        if (IsOutputOption(a) && i + 1 < args.size()) {
            output = args[++i];
            outputArg = x264Args.size();
            x264Args.push_back(output);
        } else if (a.compare(0, 9, "--output=") == 0) {
            output = a.substr(9);
            outputArg = x264Args.size() - 1;
            x264Args.back() = "--output=";  // completed below
        }
    }
    const bool atomicOutput = IsRegularOutput(output);
    if (!atomicOutput && outputArg && x264Args[outputArg] == "--output=")
        x264Args[outputArg] += output;

    tv::fs::ClipPtr clip;
    try {
        clip = tv::fs::LoadScript(script);
    } catch (const std::exception& e) {
        Error(e.what());
        return 1;
    }
    const tv::fs::VideoInfo& v = clip->Video();
    if (v.frameCount <= 0) {
        Error(script + ": the clip has no frames");
        return 1;
    }
    if ((v.width | v.height) & 1) {
        Error(script + ": the clip is " + std::to_string(v.width) + "x" + std::to_string(v.height) +
              "; 4:2:0 video needs an even width and height");
        return 1;
    }
    // The stream's VUI says what its pixels are. Options that name a description get pixels in
    // it; what they leave unnamed is added from the clip's own description, with the range.
    std::vector<std::string> colourArgs;
    try {
        clip = WithColourOptions(clip, args, &colourArgs);
    } catch (const std::exception& e) {
        Error(script + ": " + e.what());
        return 1;
    }
    int64_t frames = v.frameCount;
    if (framesAsked > 0)
        frames = std::min<int64_t>(frames, framesAsked);
    // x264 writes under a temporary name beside the output, with the output's extension (x264
    // picks its muxer by the extension).
    tv::AtomicFile part;
    if (atomicOutput) {
        std::string error;
        if (!part.Create(output, &error)) {
            Error(error);
            return 1;
        }
        part.Close();
        std::string& slot = x264Args[outputArg];
        slot = slot == "--output=" ? "--output=" + part.TempPath() : part.TempPath();
    }
    // Added in front only now: outputArg indexes the arguments as they were collected.
    x264Args.insert(x264Args.begin() + 1, colourArgs.begin(), colourArgs.end());
    x264Args.insert(x264Args.begin() + 1, {"--demuxer", "y4m", "--frames", std::to_string(frames)});

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        Error(std::string("cannot create a pipe: ") + std::strerror(errno));
        return 1;
    }
    tv::UniqueFd pipeIn(fds[0]);
    tv::UniqueFd pipeOut(fds[1]);
    tv::ProcessOptions options;
    options.stdinPath = "/proc/self/fd/" + std::to_string(pipeIn.Get());  // the reading end
    options.niceness = 0;             // we already run at the caller's priority
    options.newProcessGroup = false;  // ending our group ends the encoder too
    tv::Process encoder;
    std::string error;
    if (!encoder.Start(x264Args, options, &error)) {
        Error(error);
        return 127;
    }
    pipeIn.Reset();

    bool served = false;
    try {
        served = tv::fs::ServeY4m(*clip, frames, pipeOut.Get()) == tv::fs::ServeResult::kDone;
    } catch (const std::exception& e) {
        pipeOut.Reset();
        encoder.Terminate();
        Error(std::string(e.what()) + "; the encoding is abandoned");
        return 1;  // the temporary output goes with `part`
    }
    pipeOut.Reset();
    encoder.Wait();
    int code = encoder.ExitCode();
    if (atomicOutput && code == 0 && served) {
        std::string error;
        if (!part.Commit(&error)) {
            Error(error);
            return 1;
        }
    }
    if (code == 0 && !served)
        code = 1;
    if (code == 0)
        tv::fs::PrintConcealedDamage();  // never hidden, though the encoding went through
    return code;
}
