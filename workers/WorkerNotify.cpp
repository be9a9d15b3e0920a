/*
 * Defines the Qt event that carries a worker's notification and the target that posts it. The
 * event type is registered once, and Post puts each event on the receiver's queue, or drops it
 * when there is no receiver.
 */
#include "workers/WorkerNotify.h"

#include <QCoreApplication>

#include <utility>

namespace tv {

QEvent::Type WorkerNotifyEvent::EventType() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

WorkerNotifyEvent::WorkerNotifyEvent(int serialIn, int wParamIn, int lParamIn,
                                     StageOutcome outcomeIn)
    : QEvent(EventType()),
      serial(serialIn),
      wParam(wParamIn),
      lParam(lParamIn),
      outcome(std::move(outcomeIn)) {}

const std::atomic<bool>& WorkerTarget::AbortFlag() const {
    // A shared flag that is never set, so a run whose target has no abort pointer still polls a
    // valid flag.
    static const std::atomic<bool> never{false};
    return abort ? *abort : never;
}

void WorkerTarget::Post(int wParam, int lParam, StageOutcome outcome) const {
    if (!receiver)
        return;
    QCoreApplication::postEvent(receiver,
                                new WorkerNotifyEvent(serial, wParam, lParam, std::move(outcome)));
}

}  // namespace tv
