// tools/x264: the x264 that Tessavel runs. For an input ending in ".avs" it starts Debian's x264
// with our frame server library (libavisynth.so beside this program) found first, so that x264
// reads the script itself through its `avs` demuxer and knows the frame count and rate (its
// percentage progress). This front adds what the colours need: the options that describe the
// pixels in the stream's VUI, and the conversion the library applies when --colormatrix,
// --colorprim or --transfer name another description. x264 writes under a hidden temporary
// name that becomes the output only when x264 succeeded and every frame was served. Every other
// option goes to x264 as it is, and x264's output and exit status come back unchanged. Any
// other input goes straight to x264.

#include <dlfcn.h>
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
#include "frameserver/filters/Filters.h"
#include "platform/AtomicFile.h"
#include "platform/AvsInterface.h"
#include "platform/FileIo.h"
#include "platform/Process.h"
#include "platform/ToolPaths.h"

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

// x264 takes its input anywhere among its options: the script is the argument ending in ".avs"
// that is neither an option nor the output's name; -1 when there is none.
int FindScript(const std::vector<std::string>& args) {
    for (int i = static_cast<int>(args.size()) - 1; i >= 0; --i) {
        if (EndsWithAvs(args[i]) && args[i][0] != '-' && (i == 0 || !IsOutputOption(args[i - 1])))
            return i;
    }
    return -1;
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
// its description (and its limited range) to x264. *request receives the conversion for the
// library ("MATRIX,PRIMARIES,TRANSFER", see kAvsColoursVariable), empty when there is none.
tv::fs::ClipPtr WithColourOptions(tv::fs::ClipPtr clip, const std::vector<std::string>& args,
                                  std::vector<std::string>* extra, std::string* request) {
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
    if (any) {
        clip = tv::fs::ConvertColours(clip, wanted);
        *request = std::to_string(wanted.matrix) + "," + std::to_string(wanted.primaries) + "," +
                   std::to_string(wanted.transfer);
    }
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

// Our library, found before any other of its name; the tools folder is where this program is.
void PutLibraryFirst() {
    std::string path = tv::ExeDir();
    if (const char* old = ::getenv("LD_LIBRARY_PATH"); old && *old)
        path += std::string(":") + old;
    ::setenv("LD_LIBRARY_PATH", path.c_str(), 1);
}

// A build with the address and undefined-behaviour sanitizers makes a library that needs their
// runtimes, and the address sanitizer's must come first in the process: x264 gets the runtimes
// this program runs with preloaded. x264's own leaks (it keeps its input handle when opening
// fails) are not ours to report, so leak checking is off in it; and a crash ends x264 by its
// signal, as in a plain build, so that it is named below. A plain build adds nothing.
void PreloadSanitizers() {
    std::string preload;
    for (const char* symbol : {"__asan_init", "__ubsan_handle_add_overflow"}) {
        void* address = ::dlsym(RTLD_DEFAULT, symbol);
        Dl_info info;
        if (address && ::dladdr(address, &info) && info.dli_fname &&
            std::strstr(info.dli_fname, ".so"))
            preload += std::string(preload.empty() ? "" : " ") + info.dli_fname;
    }
    if (preload.empty())
        return;
    if (const char* old = ::getenv("LD_PRELOAD"); old && *old)
        preload += std::string(" ") + old;
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    std::string asan =
        "detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
    if (const char* old = ::getenv("ASAN_OPTIONS"); old && *old)
        asan = std::string(old) + ":" + asan;
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
}

// Everything the library wrote to the failure descriptor (see kAvsFailuresVariable).
std::string Drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

bool IsCrashSignal(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGABRT;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const int input = FindScript(args);
    if (input < 0)
        return ExecX264(argc, argv);

    ::signal(SIGPIPE, SIG_IGN);
    const std::string script = args[input];
    NameCrashes(script);

    // x264's own arguments: ours, with the output written under a temporary name.
    std::vector<std::string> x264Args{kX264};
    std::string output;
    size_t outputArg = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        x264Args.push_back(a);
        if (static_cast<int>(i) == input)
            continue;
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

    // The script is read here for its description only (no frame is made); x264 reads it again
    // through the library. A script error stops here with the same message x264 would show.
    std::vector<std::string> colourArgs;
    std::string colourRequest;
    try {
        tv::fs::ClipPtr clip = tv::fs::LoadScript(script, std::nullopt);  // never the cache
        const tv::fs::VideoInfo& v = clip->Video();
        if (v.frameCount <= 0) {
            Error(script + ": the clip has no frames");
            return 1;
        }
        if ((v.width | v.height) & 1) {
            Error(script + ": the clip is " + std::to_string(v.width) + "x" +
                  std::to_string(v.height) + "; 4:2:0 video needs an even width and height");
            return 1;
        }
        // The stream's VUI says what its pixels are. Options that name a description get
        // pixels in it; what they leave unnamed is added from the clip's own description,
        // with the range.
        try {
            clip = WithColourOptions(clip, args, &colourArgs, &colourRequest);
        } catch (const std::exception& e) {
            Error(script + ": " + e.what());
            return 1;
        }
    } catch (const std::exception& e) {
        Error(e.what());
        return 1;
    }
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
    x264Args.insert(x264Args.begin() + 1, {"--demuxer", "avs"});

    // x264 ends an encoding early, and still succeeds, when a frame cannot be read: the library
    // tells us on this pipe, and then the output is not kept.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        Error(std::string("cannot create a pipe: ") + std::strerror(errno));
        return 1;
    }
    tv::UniqueFd failuresIn(fds[0]);
    tv::UniqueFd failuresOut(fds[1]);
    ::fcntl(failuresOut.Get(), F_SETFD, 0);  // x264 inherits it
    ::setenv(kAvsFailuresVariable, std::to_string(failuresOut.Get()).c_str(), 1);
    if (colourRequest.empty())
        ::unsetenv(kAvsColoursVariable);
    else
        ::setenv(kAvsColoursVariable, colourRequest.c_str(), 1);
    // A two-pass encode decodes its source once: pass 1 keeps the frames, pass 2 reads them.
    tv::fs::ExportFrameCacheEnvironment(args);
    PutLibraryFirst();
    PreloadSanitizers();

    tv::ProcessOptions options;
    options.niceness = 0;             // we already run at the caller's priority
    options.newProcessGroup = false;  // ending our group ends the encoder too
    tv::Process encoder;
    std::string error;
    if (!encoder.Start(x264Args, options, &error)) {
        Error(error);
        return 127;
    }
    failuresOut.Reset();
    encoder.Wait();
    int code = encoder.ExitCode();
    const std::string failures = Drain(failuresIn.Get());
    // The frame server now runs inside x264: a crash there ends x264 by a signal.
    if (code > 128 && code < 128 + 65) {
        const int sig = code - 128;
        Error(script +
              (IsCrashSignal(sig) ? ": the frame server crashed (signal "
                                  : ": x264 was ended by a signal (signal ") +
              std::to_string(sig) + ", " + ::strsignal(sig) + ")");
        return code;
    }
    if (code == 0 && !failures.empty()) {
        Error(script + ": x264 stopped early, the frame server failed: " +
              failures.substr(0, failures.find('\n')) + "; the encoding is abandoned");
        return 1;  // the temporary output goes with `part`
    }
    if (atomicOutput && code == 0) {
        if (!part.Commit(&error)) {
            Error(error);
            return 1;
        }
    }
    return code;
}
