/*
 * Requests a power-off from logind on the system bus, or runs a replacement command named by an
 * environment variable. PowerOff checks the override first. Otherwise it calls CanPowerOff and,
 * only on "yes" or "challenge", calls PowerOff with interactive set. Both calls are asynchronous
 * through CallThen, so their results arrive on the event loop. Each path ends in one call of Tell,
 * directly or through TellError, which turns the end into a PowerOffResult and passes it to the
 * optional callback.
 */
#include "platform/desktop/Power.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace tv {

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");

// polkit may keep a PowerOff call open while it asks the user for a password.
constexpr int kInteractiveTimeoutMs = 10 * 60 * 1000;

void Tell(const PowerOffDone& done, PowerOffResult::Outcome outcome, const QString& detail = {}) {
    if (done)
        done(PowerOffResult{outcome, detail});
}

// A D-Bus error: no logind to talk to, or logind's (or polkit's) refusal.
void TellError(const PowerOffDone& done, const QDBusError& error) {
    // These types mean that nobody answered. Any other error, such as AccessDenied after a refused
    // polkit prompt, counts as a refusal. The detail falls back to the error name when the message
    // is empty.
    const bool absent =
        error.type() == QDBusError::ServiceUnknown || error.type() == QDBusError::Disconnected ||
        error.type() == QDBusError::NoServer || error.type() == QDBusError::UnknownObject;
    Tell(done, absent ? PowerOffResult::Outcome::Unavailable : PowerOffResult::Outcome::Refused,
         error.message().isEmpty() ? error.name() : error.message());
}

// Runs call and hands its reply to then, on the event loop.
void CallThen(const QDBusConnection& bus, const QDBusMessage& call, int timeoutMs,
              std::function<void(const QDBusMessage&)> then) {
    // The watcher has no parent and frees itself with deleteLater once then has run.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, timeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, then = std::move(then)](QDBusPendingCallWatcher*) {
                         then(watcher->reply());
                         watcher->deleteLater();
                     });
}

void RunOverride(QStringList words, const PowerOffDone& done) {
    std::vector<std::string> argv;
    for (const QString& w : words)
        argv.push_back(w.toStdString());
    ProcessOptions o;
    o.niceness = 0;
    std::string error;
    // RunProcess waits for the program, so done runs before PowerOff returns. A negative code, as
    // for a path that does not exist, counts as Unavailable rather than as a refusal.
    const int code = RunProcess(argv, o, nullptr, &error);
    if (code == 0)
        Tell(done, PowerOffResult::Outcome::Requested);
    else if (code < 0)
        Tell(done, PowerOffResult::Outcome::Unavailable, QString::fromStdString(error));
    else
        Tell(done, PowerOffResult::Outcome::Refused,
             QStringLiteral("%1 exited with %2").arg(words.first()).arg(code));
}

}  // namespace

QStringList PowerOffOverride() {
    const QString cmd = qEnvironmentVariable("TESSAVEL_POWEROFF_COMMAND");
    // Splits on plain spaces with no quoting, so "sh -c 'x y'" becomes four words. Repeated spaces
    // give no empty words.
    return cmd.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

void PowerOff(const PowerOffDone& done, const QDBusConnection& systemBus) {
    const QStringList words = PowerOffOverride();
    if (!words.isEmpty()) {
        RunOverride(words, done);
        return;
    }
    // Reached when the variable holds only spaces. An override was asked for, so logind is not
    // used as a fallback.
    if (!qEnvironmentVariableIsEmpty("TESSAVEL_POWEROFF_COMMAND")) {
        Tell(done, PowerOffResult::Outcome::Unavailable,
             QStringLiteral("TESSAVEL_POWEROFF_COMMAND names no program"));
        return;
    }
    if (!systemBus.isConnected()) {
        Tell(done, PowerOffResult::Outcome::Unavailable,
             systemBus.lastError().message().isEmpty() ? QStringLiteral("no system bus")
                                                       : systemBus.lastError().message());
        return;
    }
    // Copied so that the lambdas can capture the connection by value and outlive the caller's
    // reference.
    const QDBusConnection bus = systemBus;
    const QDBusMessage can =
        QDBusMessage::createMethodCall(kService, kPath, kManager, QStringLiteral("CanPowerOff"));
    // -1 keeps the default D-Bus timeout for CanPowerOff.
    CallThen(bus, can, -1, [bus, done](const QDBusMessage& reply) {
        if (reply.type() == QDBusMessage::ErrorMessage) {
            TellError(done, QDBusError(reply));
            return;
        }
        const QString answer =
            reply.arguments().isEmpty() ? QString() : reply.arguments().first().toString();
        // Any other answer, including "no", "na" or an empty reply with no arguments, is a refusal
        // before PowerOff is ever called.
        if (answer != QLatin1String("yes") && answer != QLatin1String("challenge")) {
            Tell(done, PowerOffResult::Outcome::Refused,
                 QStringLiteral("logind answers CanPowerOff with \"%1\"").arg(answer));
            return;
        }
        QDBusMessage off =
            QDBusMessage::createMethodCall(kService, kPath, kManager, QStringLiteral("PowerOff"));
        off << true;  // interactive: polkit may ask the user
        // The long timeout covers a polkit password prompt. Success is reported as soon as logind
        // replies without an error.
        CallThen(bus, off, kInteractiveTimeoutMs, [done](const QDBusMessage& r) {
            if (r.type() == QDBusMessage::ErrorMessage)
                TellError(done, QDBusError(r));
            else
                Tell(done, PowerOffResult::Outcome::Requested);
        });
    });
}

}  // namespace tv
