// tessavel-cli: the job of the Tessavel window, run from a command line.

#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli/CliOptions.h"
#include "cli/SignalAbort.h"
#include "cli/StageReport.h"
#include "cli/WorkFolder.h"
#include "config/Settings.h"
#include "job/JobStart.h"
#include "job/SourceName.h"
#include "job/UiTexts.h"
#include "platform/ToolPaths.h"
#include "workers/JobRunner.h"

#ifndef TESSAVEL_VERSION
#define TESSAVEL_VERSION "3.6.0.0"
#endif

namespace fs = std::filesystem;
using namespace tv;
using namespace tv::cli;

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

void Complain(const std::string& text) {
    std::fprintf(stderr, "tessavel-cli: %s\n", text.c_str());
}

const char* SignalName(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

// The sources as absolute paths; false after naming every one that cannot be a source.
bool ResolveSources(const std::vector<std::string>& given, std::vector<std::string>* sources) {
    bool ok = true;
    for (const std::string& s : given) {
        std::error_code ec;
        const fs::path p = fs::absolute(s, ec).lexically_normal();
        const fs::file_status st = fs::status(p, ec);
        if (!fs::exists(st)) {
            Complain(s + ": no such file");
            ok = false;
        } else if (!fs::is_regular_file(st)) {
            Complain(s + ": not a file");
            ok = false;
        } else if (!IsSourceName(p.string())) {
            Complain(s + ": not an .avi clip or an .avs script");
            ok = false;
        } else if (::access(p.c_str(), R_OK) != 0) {
            Complain(s + ": cannot be read");
            ok = false;
        } else {
            sources->push_back(p.string());
        }
    }
    return ok;
}

bool CheckTools(const ToolPaths& paths) {
    std::string missing;
    for (const std::string* tool : {&paths.x264, &paths.mediaInfo, &paths.wavi, &paths.batch,
                                    &paths.neroAacEnc, &paths.mp4Box}) {
        if (::access(tool->c_str(), X_OK) != 0)
            missing += (missing.empty() ? "" : ", ") + fs::path(*tool).filename().string();
    }
    if (missing.empty())
        return true;
    Complain("the tools folder " + paths.toolsDir + " is incomplete: missing " + missing);
    return false;
}

std::string Label(const std::string& source, size_t index, size_t count) {
    std::string name = fs::path(source).filename().string();
    if (count > 1)
        name = "[" + std::to_string(index + 1) + "/" + std::to_string(count) + "] " + name;
    return name;
}

struct RunResult {
    std::vector<std::string> made;      // output MP4s
    std::vector<std::string> failures;  // "clip.avi: preview: message"
};

}  // namespace

int main(int argc, char** argv) {
    CliOptions options;
    std::string error;
    if (!ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
        Complain(error);
        std::fprintf(stderr, "Try 'tessavel-cli --help' for more information.\n");
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(HelpText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("tessavel-cli %s\n", TESSAVEL_VERSION);
        return 0;
    }

    QCoreApplication app(argc, argv);
    // Numbers are read and written with "." whatever the user's locale.
    std::setlocale(LC_NUMERIC, "C");

    for (const std::string& note : IneffectiveOptionNotes(options))
        Complain("note: " + note);

    std::vector<std::string> sources;
    if (!ResolveSources(options.sources, &sources))
        return kExitUsage;

    // The window's settings file and tools; the work folder is set per source below.
    const std::string exeDir = ExeDir();
    const ToolPaths base = ToolPaths::WithWorkDir(exeDir, "Tessavel", exeDir + "tools/temp/");
    if (!CheckTools(base))
        return kExitUsage;

    WorkModes settings;
    SetDefaults(settings);
    const std::string settingsPath =
        options.settingsFile.empty() ? base.settingsFile : options.settingsFile;
    if (!options.settingsFile.empty() && !fs::is_regular_file(settingsPath)) {
        Complain(settingsPath + ": no such settings file");
        return kExitUsage;
    }
    LoadSettings(SettingsFile(settingsPath), settings);
    if (!ApplyOverrides(options, settings, &error)) {
        Complain(error);
        return kExitUsage;
    }

    const std::string workRoot = MakeWorkFolder(&error);
    if (workRoot.empty()) {
        Complain(error);
        return kExitFailed;
    }

    const UiTexts texts = MakeUiTexts(false);
    const bool live = ::isatty(fileno(stdout)) == 1;
    QEventLoop* runningLoop = nullptr;
    SignalAbort stopper([&](int) {
        if (runningLoop)
            runningLoop->quit();
    });

    RunResult result;
    for (size_t i = 0; i < sources.size() && SignalAbort::Caught() == 0; ++i) {
        const std::string& source = sources[i];
        const std::string label = Label(source, i, sources.size());
        const std::string workDir = workRoot + "/" + std::to_string(i + 1) + "/";

        JobStartRequest request;
        request.Ticks = options.ticks;
        request.Source = source;
        request.Paths = ToolPaths::WithWorkDir(exeDir, "Tessavel", workDir);
        request.Texts = texts;
        request.Author = options.author;
        request.Title = options.title;
        request.ShortVersion = std::string(TESSAVEL_VERSION).substr(0, 3);
        request.BaseCaption =
            "Tessavel CLI " + request.ShortVersion + (options.debug ? " debug" : "");
        request.DebugMode = options.debug;
        if (!request.Paths.EnsureWorkDir()) {
            result.failures.push_back(label + ": cannot make the work folder " + workDir);
            continue;
        }

        WorkModes wm = settings;
        JobStartResult start = PrepareJobStart(request, wm);
        if (SignalAbort::Caught() != 0)
            break;
        if (start.Outcome != JobStartOutcome::Ready) {
            std::string why;
            switch (start.Outcome) {
                case JobStartOutcome::Error:
                    why = start.ProbeFailed ? "the frame-rate probe failed (" + start.Error +
                                                  "): the source could not be opened or decoded"
                                            : start.Error;
                    break;
                case JobStartOutcome::SourceVanished:
                    why = "the source is gone";
                    break;
                default:
                    why = "nothing to do";
                    break;
            }
            result.failures.push_back(label + ": " + why);
            Complain(label + ": " + why);
            if (!options.debug)
                RemoveWorkFolder(workDir);
            continue;
        }

        JobRunner runner;
        StageReport report(&runner, texts, label, live, stdout);
        QEventLoop loop;
        bool finished = false;
        QObject::connect(&runner, &JobRunner::finished, &loop, [&](bool) {
            finished = true;
            loop.quit();
        });
        runningLoop = &loop;
        runner.Start(std::move(start.Setup));
        if (!finished && SignalAbort::Caught() == 0)
            loop.exec();
        runningLoop = nullptr;

        if (!finished) {
            // Stopped by a signal: the same path as the window's Halt.
            runner.Abort();
            report.Close("stopped");
            break;
        }
        const QStringList failures = runner.FailureMessages();
        for (const QString& f : failures)
            result.failures.push_back(label + ": " + f.toStdString());
        for (int m = kPreview; m <= kDeluxe; ++m) {
            const bool ticked = m == kPreview    ? options.ticks.Prev
                                : m == kStandard ? options.ticks.Std
                                                 : options.ticks.DX;
            if (!ticked)
                continue;
            const std::string prefix = runner.Modes()[m].ModeName + ": ";
            bool failed = false;
            for (const QString& f : failures)
                failed = failed || f.toStdString().rfind(prefix, 0) == 0;
            if (!failed) {
                result.made.push_back(runner.Modes()[m].OutFile);
                std::printf("%s  %s -> %s\n", label.c_str(), runner.Modes()[m].ModeName.c_str(),
                            runner.Modes()[m].OutFile.c_str());
            }
        }
        std::fflush(stdout);
        if (!options.debug)
            RemoveWorkFolder(workDir);
    }

    const int caught = SignalAbort::Caught();
    if (options.debug && caught == 0) {
        std::printf("debug: work files and DebugInfo.log kept in %s/N/ (N = source number)\n",
                    workRoot.c_str());
    } else {
        RemoveWorkFolder(workRoot);
    }
    std::fflush(stdout);

    if (caught != 0) {
        Complain(std::string("stopped by ") + SignalName(caught) +
                 "; the unfinished MP4 and the work files were removed");
        return 128 + caught;
    }
    if (!result.failures.empty()) {
        std::fprintf(stderr, "Failed:\n");
        for (const std::string& f : result.failures)
            std::fprintf(stderr, "  %s\n", f.c_str());
        return kExitFailed;
    }
    return 0;
}
