#pragma once

#include <QEvent>
#include <QObject>

#include <atomic>
#include <string>
#include <vector>

namespace tv {

// Worker notifications: WParam carries the value, LParam the stage.
inline constexpr int kWorkerDone = 111;
enum NotifyStage : int { kNotifyVideo = 0, kNotifyAudio = 1, kNotifyMux = 2 };

// How a stage ended; carried by its completion notification.
struct StageOutcome {
    bool ok = true;        // the stage left the output the next stage needs
    bool noAudio = false;  // audio stage only: the clip has no sound (not a failure)
    std::string message;   // the tool's last message line, or why the stage failed
    // Damage in the source the tool concealed (its warning lines, without their prefix).
    std::vector<std::string> warnings = {};
};

// A worker notification, posted to the job runner and handled on its thread in posting order.
// serial names the worker that posted it, so that a notification of a worker the runner has
// already let go is recognised and dropped.
class WorkerNotifyEvent : public QEvent {
  public:
    static QEvent::Type EventType();

    WorkerNotifyEvent(int serial, int wParam, int lParam, StageOutcome outcome = {});

    int serial;
    int wParam;
    int lParam;
    StageOutcome outcome;
};

// Everything a worker needs to report back, handed over when it starts.
struct WorkerTarget {
    QObject* receiver = nullptr;
    int serial = 0;
    const std::atomic<bool>* abort = nullptr;

    bool Aborted() const { return abort && abort->load(); }
    // The flag a run polls: abort, or one that is never set when there is none.
    const std::atomic<bool>& AbortFlag() const;
    void Post(int wParam, int lParam, StageOutcome outcome = {}) const;
};

}  // namespace tv
