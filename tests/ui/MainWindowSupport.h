/*
 * Helpers that run the real main window against a throwaway program folder. SetLanguage picks the
 * interface language through the locale environment, and ExeFolder lays out a temporary folder
 * with links to the build's tools, with an option to swap one for a script. Window then builds the
 * form from that folder, records the document-open and terminate requests it makes, attaches the
 * settings dialog, and only afterwards looks up the named controls. WaitFor keeps the Qt event
 * loop turning while a test waits, and ProcessesMentioning and Output look at child processes and
 * tool output from outside the window.
 */
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "UiTestSupport.h"
#include "ui/duMain.h"
#include "ui/duSettings.h"
#include "workers/JobRunner.h"

namespace tv::test {

namespace fs = std::filesystem;

// LANGUAGE, LC_ALL, LC_MESSAGES and LC_CTYPE take precedence over LANG, so all of them are cleared
// to make LANG alone decide the language; the tests call this before building a Window.
inline void SetLanguage(bool russian) {
    for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE"})
        unsetenv(v);
    setenv("LANG", russian ? "ru_RU.UTF-8" : "en_US.UTF-8", 1);
}

// A folder laid out like an installed program: tools beside it (links to the build's real
// tools), optionally Help.chm.
struct ExeFolder {
    // The tools directory is created even without tools; each tool is a symlink to the build's
    // copy, so nothing is copied.
    explicit ExeFolder(bool withTools = true, bool withHelp = false) {
        fs::create_directories(dir / "tools");
        if (withTools) {
            for (const char* t :
                 {"x264", "wavi", "libavisynth.so", "MediaInfo", "batch", "neroAacEnc", "MP4Box"})
                fs::create_symlink(ToolsDir() + t, dir / (std::string("tools/") + t));
        }
        if (withHelp)
            WriteFile(dir / "Help.chm", "ITSF");
    }
    // Replaces a tool by a shell script with the given body.
    void ReplaceTool(const std::string& name, const std::string& body) const {
        const std::string path = dir / ("tools/" + name);
        // The symlink is removed first: writing through it would overwrite the build's real tool.
        fs::remove(path);
        WriteFile(path, "#!/bin/sh\n" + body + "\n");
        // Gives mode 0755, so the window can run the script like the real tool.
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    // The trailing slash lets the window append file names to the path directly.
    QString Path() const { return QString::fromStdString(dir.Path() + "/"); }
    std::string Ini() const { return dir / "Tessavel.ini"; }
    std::string Temp() const { return dir / "tools/temp"; }
    TempDir dir;
};

// The main window's controls, found by their object names.
struct MainControls {
    // Members are initialised in declaration order, so form must stay declared before the Find
    // lookups that use it.
    explicit MainControls(QWidget* form) : form(form) {}
    QWidget* form;
    QGroupBox* GroupBox1 = Find<QGroupBox>(form, "GroupBox1");
    QPushButton* OpenVideoBtn = Find<QPushButton>(form, "OpenVideoBtn");
    QLineEdit* EditVideo = Find<QLineEdit>(form, "EditVideo");
    QGroupBox* GroupBox2 = Find<QGroupBox>(form, "GroupBox2");
    QLabel* Label5 = Find<QLabel>(form, "Label5");
    QLineEdit* Edit1 = Find<QLineEdit>(form, "Edit1");
    QLabel* Label6 = Find<QLabel>(form, "Label6");
    QLineEdit* Edit2 = Find<QLineEdit>(form, "Edit2");
    QGroupBox* GroupBox3 = Find<QGroupBox>(form, "GroupBox3");
    QFrame* Panel2 = Find<QFrame>(form, "Panel2");
    QCheckBox* ModePrev = Find<QCheckBox>(form, "ModePrev");
    QPushButton* SetPrev = Find<QPushButton>(form, "SetPrev");
    QFrame* Panel3 = Find<QFrame>(form, "Panel3");
    QCheckBox* ModeDX = Find<QCheckBox>(form, "ModeDX");
    QPushButton* ShowHelp = Find<QPushButton>(form, "ShowHelp");
    QFrame* Panel1 = Find<QFrame>(form, "Panel1");
    QCheckBox* ModeStd = Find<QCheckBox>(form, "ModeStd");
    QPushButton* SetStd = Find<QPushButton>(form, "SetStd");
    QCheckBox* CheckBox3 = Find<QCheckBox>(form, "CheckBox3");
    QLabel* Label1 = Find<QLabel>(form, "Label1");
    QProgressBar* ProgressBar1 = Find<QProgressBar>(form, "ProgressBar1");
    QPushButton* StartBtn = Find<QPushButton>(form, "StartBtn");
};

struct Window {
    // App() runs first so that an application object exists before any widget is made.
    explicit Window(const ExeFolder& folder, QStringList args = {}, bool soleCopy = true) {
        App();
        StartupOptions o;
        o.exeDir = folder.Path();
        o.args = args;
        o.soleCopy = soleCopy;
        // Instead of opening a document, the window's request is recorded and reported as
        // successful, so tests can check which paths it asked to open.
        o.openDocument = [this](const QString& p) {
            opened << p;
            return true;
        };
        o.requestTerminate = [this] { ++terminateRequests; };
        form = std::make_unique<TForm1>(o);
        form->SetSettingsDialog(new TForm2(form->RussianUI, form.get()));
        // The controls are looked up last, after the form and its settings dialog exist.
        ui = std::make_unique<MainControls>(form.get());
    }
    TForm1* operator->() { return form.get(); }
    QStringList opened;
    int terminateRequests = 0;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<MainControls> ui;  // the window's controls
};

// A clip with picture (mpeg4) and a 440 Hz tone (PCM), made by ffmpeg; empty when it failed.
inline std::string MakeClip(const TempDir& dir, const std::string& name, int width = 160,
                            int height = 120, double seconds = 0.4) {
    const std::string path = dir / name;
    // The fields other than size, length and test picture are passed as 0.
    const bool made = test::MakeClip(path, {.width = width,
                                            .height = height,
                                            .channels = 0,
                                            .seconds = seconds,
                                            .picture = "testsrc",
                                            .quality = 0,
                                            .gop = 0});
    return made ? path : std::string();
}

// Runs the event loop until cond holds or ms have passed; returns cond.
inline bool WaitFor(const std::function<bool()>& cond, int ms) {
    QElapsedTimer t;
    t.start();
    // The condition is checked before the deadline, so a condition that already holds returns at
    // once; one that never holds turns this into a fixed pause of about ms.
    while (!cond()) {
        if (t.elapsed() > ms)
            return false;
        // Each round handles pending events for up to 20 ms and then sleeps 5 ms, so signals,
        // timers and process output keep arriving while the test waits.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        usleep(5000);
    }
    return true;
}

// The ids of the processes whose command line mentions text (plain system calls: a process
// may end while it is read).
inline std::vector<int> ProcessesMentioning(const std::string& text) {
    std::vector<int> found;
    DIR* proc = opendir("/proc");
    if (!proc)
        return found;
    while (dirent* e = readdir(proc)) {
        // Entries that are not numbers, such as "self", give 0 and are skipped; the test's own
        // process is left out as well.
        const int pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == getpid())
            continue;
        const std::string path = std::string("/proc/") + e->d_name + "/cmdline";
        const int fd = open(path.c_str(), O_RDONLY);
        // A process that ended after readdir cannot be opened and is simply skipped.
        if (fd < 0)
            continue;
        std::string cmdline;
        char buf[4096];
        ssize_t n;
        // Arguments in cmdline are separated by NUL bytes; std::string keeps them, and find still
        // matches text within one argument.
        while ((n = read(fd, buf, sizeof buf)) > 0)
            cmdline.append(buf, static_cast<size_t>(n));
        close(fd);
        if (cmdline.find(text) != std::string::npos)
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// Standard output of a command run through the shell.
inline std::string Output(const std::string& cmd) {
    std::string out;
    // If popen fails the result is empty; only standard output is read, so stderr is not captured.
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

}  // namespace tv::test
