// tessavel-cli: the job of the Tessavel window, run from a command line.

#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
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
#include "job/WorkFiles.h"
#include "platform/ToolPaths.h"
#include "tessavel_version.h"
#include "workers/JobRunner.h"

namespace fs = std::filesystem;
using namespace tv;
using namespace tv::cli;

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

void Complain(const std::string& text) {
    std::fprintf(stderr, "tessavel-cli: %s\n", Printable(text).c_str());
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

// The sources as absolute paths. The folder is resolved by the file system (links followed, so
// that "link/../clip.avi" is the clip in the folder above the link's target, as the kernel
// reads it); the file keeps the name it was given, so the MP4s land beside that name. False
// after naming every one that cannot be a source.
bool ResolveSources(const std::vector<std::string>& given, std::vector<std::string>* sources) {
    bool ok = true;
    for (const std::string& s : given) {
        std::error_code ec;
        const fs::path named = fs::absolute(s, ec);
        fs::path p;
        if (!ec && named.has_filename())
            p = fs::canonical(named.parent_path(), ec) / named.filename();
        const fs::file_status st = ec || p.empty() ? fs::file_status() : fs::status(p, ec);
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
    std::string name = Printable(fs::path(source).filename().string());
    if (count <= 1)
        return name;
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "[" + std::to_string(...).
    std::string label(1, '[');
    label += std::to_string(index + 1);
    label += '/';
    label += std::to_string(count);
    label += "] ";
    return label + name;
}

struct RunResult {
    std::vector<std::string> made;      // output MP4s
    std::vector<std::string> failures;  // "clip.avi: preview: message"
};

// What every source of a run shares.
struct RunSetup {
    CliOptions options;
    std::string exeDir;
    WorkModes settings;    // the settings file's modes with the command line's overrides
    std::string workRoot;  // the private work folder; source N works in workRoot/N/
    UiTexts texts;
    bool live = false;  // stdout is a terminal: live stage lines
};

// The command line, read before anything else runs: an exit code when there is nothing more
// to do (a usage error, --help, --version).
std::optional<int> ReadCommandLine(int argc, char** argv, CliOptions* options) {
    std::string error;
    if (!ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), options, &error)) {
        Complain(error);
        std::fprintf(stderr, "Try 'tessavel-cli --help' for more information.\n");
        return kExitUsage;
    }
    if (options->help) {
        std::fputs(HelpText().c_str(), stdout);
        return 0;
    }
    if (options->version) {
        std::printf("tessavel-cli %s\n", TESSAVEL_VERSION);
        return 0;
    }
    return std::nullopt;
}

// The sources, the tools, the settings and the work folder: an exit code when the run cannot
// start.
std::optional<int> PrepareRun(RunSetup* run, std::vector<std::string>* sources) {
    const CliOptions& options = run->options;
    for (const std::string& note : IneffectiveOptionNotes(options))
        Complain("note: " + note);

    if (!ResolveSources(options.sources, sources))
        return kExitUsage;

    // The window's settings file and tools; the work folder is set per source.
    run->exeDir = ExeDir();
    const ToolPaths base =
        ToolPaths::WithWorkDir(run->exeDir, "Tessavel", run->exeDir + "tools/temp/");
    if (!CheckTools(base))
        return kExitUsage;

    SetDefaults(run->settings);
    const std::string settingsPath =
        options.settingsFile.empty() ? base.settingsFile : options.settingsFile;
    if (!options.settingsFile.empty() && !fs::is_regular_file(settingsPath)) {
        Complain(settingsPath + ": no such settings file");
        return kExitUsage;
    }
    LoadSettings(SettingsFile(settingsPath), run->settings);
    std::string error;
    if (!ApplyOverrides(options, run->settings, &error)) {
        Complain(error);
        return kExitUsage;
    }

    run->workRoot = MakeWorkFolder(&error);
    if (run->workRoot.empty()) {
        Complain(error);
        return kExitFailed;
    }
    run->texts = MakeUiTexts(false);
    run->live = ::isatty(fileno(stdout)) == 1;
    return std::nullopt;
}

// Why a job could not start.
std::string WhyNotReady(const JobStartResult& start) {
    switch (start.Outcome) {
        case JobStartOutcome::Error:
            return start.ProbeFailed ? "the frame-rate probe failed (" + start.Error +
                                           "): the source could not be opened or decoded"
                                     : start.Error;
        case JobStartOutcome::SourceVanished:
            return "the source is gone";
        default:
            return "nothing to do";
    }
}

enum class SourceEnd { Worked, Stopped };

// Prepares and runs the job of one source, its stages shown as they go; the MP4s made and the
// failures are added to result. Stopped when a signal ended it.
SourceEnd RunSource(const RunSetup& run, const std::string& source, const std::string& label,
                    const std::string& workDir, QEventLoop** runningLoop, RunResult* result) {
    const CliOptions& options = run.options;
    JobStartRequest request;
    request.Ticks = options.ticks;
    request.Source = source;
    request.Paths = ToolPaths::WithWorkDir(run.exeDir, "Tessavel", workDir);
    request.Texts = run.texts;
    request.Author = options.author;
    request.Title = options.title;
    request.DebugMode = options.debug;
    request.Stop = &SignalAbort::Flag();
    if (!request.Paths.EnsureWorkDir()) {
        result->failures.push_back(label + ": cannot make the work folder " + workDir);
        return SourceEnd::Worked;
    }

    WorkModes wm = run.settings;
    JobStartResult start = PrepareJobStart(request, wm);
    if (SignalAbort::Caught() != 0)
        return SourceEnd::Stopped;
    if (start.Outcome != JobStartOutcome::Ready) {
        const std::string why = WhyNotReady(start);
        result->failures.push_back(label + ": " + why);
        Complain(label + ": " + why);
        if (!options.debug)
            RemoveWorkFolder(workDir);
        return SourceEnd::Worked;
    }

    start.Setup.OwnFilesList = OwnFilesList(run.workRoot);
    JobRunner runner;
    StageReport report(&runner, label, run.live, stdout);
    QEventLoop loop;
    bool finished = false;
    std::vector<ModeFinishedEvent> made;
    std::vector<std::string> failures;
    QObject::connect(&runner, &JobRunner::modeFinished, &loop, [&](const ModeFinishedEvent& e) {
        if (e.made)
            made.push_back(e);
        else
            failures.push_back(label + ": " + e.modeName + ": " + e.message);
    });
    QObject::connect(&runner, &JobRunner::jobFinished, &loop, [&](const JobFinishedEvent&) {
        finished = true;
        loop.quit();
    });
    *runningLoop = &loop;
    runner.Start(std::move(start.Setup));
    if (!finished && SignalAbort::Caught() == 0)
        loop.exec();
    *runningLoop = nullptr;

    if (!finished) {
        // Stopped by a signal: the same path as the window's Halt.
        runner.Abort();
        report.Close("stopped");
        return SourceEnd::Stopped;
    }
    result->failures.insert(result->failures.end(), failures.begin(), failures.end());
    // The modes are worked in the order preview, standard, deluxe.
    for (const ModeFinishedEvent& m : made) {
        result->made.push_back(m.outFile);
        std::string line = label + "  " + m.modeName + " -> " + m.outFile;
        if (m.Renamed())
            line += "  (" + fs::path(m.plannedFile).filename().string() + " was taken)";
        std::printf("%s\n", Printable(line).c_str());
        // Damage concealed in the source is listed under the MP4 made over it.
        for (const std::string& w : m.warnings)
            std::printf("%s\n", Printable("    warning: " + w).c_str());
    }
    std::fflush(stdout);
    if (!options.debug)
        RemoveWorkFolder(workDir);
    return SourceEnd::Worked;
}

// The end of the run: the work folder, the failures and the exit code.
int Conclude(const RunSetup& run, const RunResult& result) {
    const int caught = SignalAbort::Caught();
    if (run.options.debug && caught == 0) {
        std::printf("debug: work files and DebugInfo.log kept in %s/N/ (N = source number)\n",
                    Printable(run.workRoot).c_str());
        KeepWorkFolder(run.workRoot);
    } else {
        RemoveWorkFolder(run.workRoot);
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
            std::fprintf(stderr, "  %s\n", Printable(f).c_str());
        return kExitFailed;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    RunSetup run;
    if (const auto code = ReadCommandLine(argc, argv, &run.options))
        return *code;

    QCoreApplication app(argc, argv);
    // Numbers are read and written with "." whatever the user's locale.
    std::setlocale(LC_NUMERIC, "C");

    std::vector<std::string> sources;
    if (const auto code = PrepareRun(&run, &sources))
        return *code;

    QEventLoop* runningLoop = nullptr;
    SignalAbort stopper([&](int) {
        if (runningLoop)
            runningLoop->quit();
    });

    RunResult result;
    for (size_t i = 0; i < sources.size() && SignalAbort::Caught() == 0; ++i) {
        const std::string workDir = run.workRoot + "/" + std::to_string(i + 1) + "/";
        if (RunSource(run, sources[i], Label(sources[i], i, sources.size()), workDir, &runningLoop,
                      &result) == SourceEnd::Stopped)
            break;
    }
    return Conclude(run, result);
}
