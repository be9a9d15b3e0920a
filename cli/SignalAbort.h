#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <atomic>
#include <functional>
#include <memory>

namespace tv::cli {

// Turns SIGINT, SIGTERM and SIGHUP into a call on the main thread (through a self-pipe read by
// a QSocketNotifier), so that a job is stopped by the same path as the window's Halt. SIGPIPE
// is caught and dropped, so that a closed output ends no run half-way; programs started later
// get the default actions back when they start.
class SignalAbort : public QObject {
  public:
    explicit SignalAbort(std::function<void(int)> onSignal);
    ~SignalAbort() override;

    // The first signal caught, or 0. Readable at any time, also while the main thread was busy.
    static int Caught();
    // Set by the first signal caught, right in the handler: work that blocks the main thread
    // (the frame-rate probe) looks at it.
    static const std::atomic<bool>& Flag();

  private:
    std::function<void(int)> onSignal_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tv::cli
