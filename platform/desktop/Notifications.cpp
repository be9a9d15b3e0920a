/*
 * Sends desktop notifications and launcher progress over a D-Bus connection without waiting for
 * replies. Notify calls the notification server's Notify method and stores the returned id in a
 * shared counter, so the next notification asks the server to replace the previous one.
 * SetProgress and HideProgress drop repeats and go through SendLauncherUpdate, which records the
 * shown state and emits the launcher Update signal addressed by AppUri.
 */
#include "platform/desktop/Notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>
#include <memory>

namespace tv {

namespace {

const QString kNotifyService = QStringLiteral("org.freedesktop.Notifications");
const QString kNotifyPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kLauncherInterface = QStringLiteral("com.canonical.Unity.LauncherEntry");

}  // namespace

DesktopNotifier::DesktopNotifier(const QString& desktopId, const QDBusConnection& bus)
    : desktopId_(desktopId), bus_(bus) {}

QString DesktopNotifier::AppUri() const {
    return QStringLiteral("application://") + desktopId_ + QStringLiteral(".desktop");
}

void DesktopNotifier::Notify(const QString& summary, const QString& body) {
    if (!bus_.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(kNotifyService, kNotifyPath, kNotifyService,
                                                       QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), desktopId_);
    // The arguments are, in order: the app name, the id to replace (0 at first, meaning a new
    // notification), the icon (the desktop id), the summary, the body, no actions, the hints, and
    // -1 for the server's default timeout.
    call << QStringLiteral("Tessavel") << *lastId_ << desktopId_ << summary << body << QStringList()
         << hints << qint32(-1);
    // The reply carries the id a later notification replaces; it is read when it comes.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call));
    // The lambda holds its own shared_ptr, so a reply that arrives after the notifier is gone
    // still writes to live memory. Until a reply comes, later calls send the older id.
    std::shared_ptr<quint32> lastId = lastId_;  // may outlive this notifier
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, lastId](QDBusPendingCallWatcher*) {
                         QDBusPendingReply<quint32> reply = *watcher;
                         if (!reply.isError())
                             *lastId = reply.value();
                         // deleteLater is used because the watcher is the sender of the signal
                         // being handled.
                         watcher->deleteLater();
                     });
}

void DesktopNotifier::SetProgress(double fraction) {
    // Out-of-range values are clamped, so 1.3 is shown as 1.0. Because shownProgress_ starts at
    // -1, the first call never matches it.
    fraction = qBound(0.0, fraction, 1.0);
    // A repeat is skipped only while progress is visible, so the first call after HideProgress
    // always sends, even with the old fraction.
    if (progressVisible_ && fraction == shownProgress_)
        return;
    SendLauncherUpdate(fraction, true);
}

void DesktopNotifier::HideProgress() {
    if (!progressVisible_)
        return;
    SendLauncherUpdate(0.0, false);
}

void DesktopNotifier::SendLauncherUpdate(double progress, bool visible) {
    // State is recorded even without a bus, so the filtering in SetProgress and HideProgress stays
    // consistent.
    shownProgress_ = progress;
    progressVisible_ = visible;
    if (!bus_.isConnected())
        return;
    QDBusMessage signal =
        QDBusMessage::createSignal(QStringLiteral("/org/tessavel/Tessavel/LauncherEntry"),
                                   kLauncherInterface, QStringLiteral("Update"));
    QVariantMap properties;
    properties.insert(QStringLiteral("progress"), progress);
    properties.insert(QStringLiteral("progress-visible"), visible);
    signal << AppUri() << properties;
    bus_.send(signal);
}

}  // namespace tv
