/*
 * Helpers for tests of worker processes: one lazily created QCoreApplication, a loop that pumps Qt
 * events until a condition holds or a deadline passes, and a QObject sink that records
 * WorkerNotifyEvent posts so a test can wait on kWorkerDone. Other helpers scan /proc with plain
 * system calls to find processes by their command line and to count the live members of a process
 * group, skipping zombies, so a test can check that spawned children are gone. RunUntil calls
 * App() first, so the application exists before any event is pumped.
 */
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "workers/WorkerNotify.h"

namespace tv::test {

// One QCoreApplication for the whole test program.
inline QCoreApplication& App() {
    // The statics outlive every caller, as QCoreApplication needs argc and argv to stay valid for
    // its whole life; the application is built on the first call and never deleted.
    static int argc = 1;
    static char name[] = "workers_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

// Runs the event loop until done() or timeoutMs; true when done() came true.
inline bool RunUntil(const std::function<bool()>& done, int timeoutMs) {
    App();
    QElapsedTimer t;
    t.start();
    // done() is tested before the timeout, so a condition already true returns true even with
    // timeoutMs of 0; each pass pumps events for up to 20 ms, flushes posted events and sleeps 2
    // ms.
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents();
        usleep(2000);
    }
    return true;
}

// An executable shell script.
inline void WriteScript(const std::string& path, const std::string& body) {
    // Mode 0755 lets the owner write the script and everyone read and run it.
    WriteFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
}

// A file of /proc, read with plain system calls: the process may vanish while it is read.
inline std::string ReadProcFile(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[4096];
    ssize_t n;
    // Reads until end of file or a read error, keeping what arrived so far; a failed open gives an
    // empty string.
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

// Collects the worker notifications posted to it.
class NotifySink : public QObject {
  public:
    // One posted notification: its wParam and lParam as sent and the stage outcome it carried.
    struct Note {
        int wParam, lParam;
        StageOutcome outcome;
    };
    std::vector<Note> notes;

    bool Done() const {
        for (const auto& n : notes)
            if (n.wParam == kWorkerDone)
                return true;
        return false;
    }
    // The first kWorkerDone note, or null while none has arrived; the pointer goes stale once
    // notes grows.
    const Note* Completion() const {
        for (const auto& n : notes)
            if (n.wParam == kWorkerDone)
                return &n;
        return nullptr;
    }
    int Count(int wParam) const {
        int c = 0;
        for (const auto& n : notes)
            c += n.wParam == wParam;
        return c;
    }

  protected:
    // Only WorkerNotifyEvent is consumed here; every other event goes to QObject so normal
    // handling keeps working.
    bool event(QEvent* e) override {
        if (e->type() == WorkerNotifyEvent::EventType()) {
            auto* n = static_cast<WorkerNotifyEvent*>(e);
            notes.push_back({n->wParam, n->lParam, n->outcome});
            return true;
        }
        return QObject::event(e);
    }
};

// Process ids of the processes whose command line mentions text (not this process).
inline std::vector<pid_t> ProcessesMentioning(const std::string& text) {
    std::vector<pid_t> found;
    DIR* d = ::opendir("/proc");
    if (!d)
        return found;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        // Only entries whose whole name parses as a positive number are processes; names such as
        // self fail the *end check.
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == ::getpid())
            continue;
        std::string cmd = ReadProcFile("/proc/" + std::string(e->d_name) + "/cmdline");
        // cmdline separates arguments with NUL bytes; turning them into spaces lets text span
        // arguments, such as "sleep 30".
        for (auto& c : cmd)
            if (c == '\0')
                c = ' ';
        if (cmd.find(text) != std::string::npos) {
            // Skip zombies: they are gone, only not yet reaped by their parent.
            std::string stat = ReadProcFile("/proc/" + std::string(e->d_name) + "/stat");
            // The command name in stat sits in parentheses and may itself hold ')' or spaces, so
            // the state letter is read two characters after the last ')'.
            size_t close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
                continue;
            found.push_back(static_cast<pid_t>(pid));
        }
    }
    ::closedir(d);
    return found;
}

inline pid_t GroupOf(pid_t pid) {
    return ::getpgid(pid);
}

// Running (not zombie) members of process group pgid.
inline int LiveMembersOfGroup(pid_t pgid) {
    int n = 0;
    DIR* d = ::opendir("/proc");
    if (!d)
        return 0;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        std::string stat = ReadProcFile("/proc/" + std::string(e->d_name) + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        long ppid = 0, pgrp = 0;
        // After the state letter come the parent pid and the process group id; a process that
        // vanished reads as empty or short and is skipped.
        if (std::sscanf(stat.c_str() + close + 2, "%c %ld %ld", &state, &ppid, &pgrp) != 3)
            continue;
        if (pgrp == pgid && state != 'Z')
            ++n;
    }
    ::closedir(d);
    return n;
}

}  // namespace tv::test
