// The program's D-Bus traffic on a private bus (a dbus-daemon of the test's own): the job's
// notification and launcher progress on the session bus, and the power-off request to logind
// on the system bus, answered by small services the test registers on that bus.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QElapsedTimer>
#include <QObject>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "job/UiTexts.h"
#include "platform/Process.h"
#include "platform/desktop/Notifications.h"
#include "platform/desktop/Power.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/JobNotifier.h"
#include "workers/JobRunner.h"

namespace tv {
namespace {

using test::App;

// Runs the event loop until done() holds (or a generous limit passes; the caller's assertion
// then fails).
bool Pump(const std::function<bool()>& done) {
    // Each pass handles events for up to 50 ms. done is checked once more at the end, so a
    // condition met on the last pass still counts.
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
}

// A dbus-daemon of our own with two connections to it: the program's and the services'.
class PrivateBus {
  public:
    PrivateBus() {
        App();
        ProcessOptions o;
        o.captureOutput = true;
        o.niceness = 0;
        // If dbus-daemon cannot start, both connections stay null and Ok() is false, so each test
        // fails its first assertion instead of crashing.
        if (!daemon_.Start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, o))
            return;
        std::string line;
        char c;
        // --print-address=1 writes the bus address as the first line of standard output, which is
        // read one character at a time up to the newline.
        while (daemon_.Read(&c, 1) == 1 && c != '\n')
            line += c;
        address_ = QString::fromStdString(line);
        // A counter gives each instance unique connection names, because Qt returns an existing
        // connection when a name is reused before disconnectFromBus.
        static int serial = 0;
        const QString n = QString::number(++serial);
        program_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(address_, QStringLiteral("program") + n));
        services_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(address_, QStringLiteral("services") + n));
    }
    ~PrivateBus() {
        // The connections are dropped before the daemon is ended.
        if (program_)
            QDBusConnection::disconnectFromBus(program_->name());
        if (services_)
            QDBusConnection::disconnectFromBus(services_->name());
        daemon_.Terminate();
    }
    // Returns once the services have handled everything the program sent before: a ping from
    // the program to them comes back only after the messages ahead of it.
    bool Settle() {
        // Qt answers org.freedesktop.DBus.Peer.Ping on any connection by itself, so no object has
        // to be registered at "/".
        const QDBusMessage ping = QDBusMessage::createMethodCall(
            services_->baseService(), QStringLiteral("/"),
            QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
        QDBusPendingCall call = program_->asyncCall(ping);
        return Pump([&] { return call.isFinished(); }) && !call.isError();
    }
    // program_ is checked first because a failed start leaves both pointers null. services_ is
    // always set together with program_.
    bool Ok() const { return program_ && program_->isConnected() && services_->isConnected(); }
    QDBusConnection& Program() { return *program_; }
    QDBusConnection& Services() { return *services_; }

  private:
    Process daemon_;
    QString address_;
    std::unique_ptr<QDBusConnection> program_;
    std::unique_ptr<QDBusConnection> services_;
};

// ---- Notifications and the launcher ----

// A notification server that keeps what it was asked to show.
class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

  public:
    struct Shown {
        QString app, icon, summary, body;
        uint replaces = 0;
        QVariantMap hints;
    };
    // One entry per Notify call, in order of arrival.
    std::vector<Shown> shown;

  public slots:
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
                const QString& body, const QStringList&, const QVariantMap& hints, int) {
        shown.push_back({app, icon, summary, body, replaces, hints});
        // Ids start at 41 and grow, and are never 0, so a later replace request would carry a
        // visible id.
        return 40 + uint(shown.size());
    }
};

// Hears the launcher's Update signals.
class LauncherListener : public QObject {
    Q_OBJECT

  public:
    struct Update {
        QString uri;
        double progress;
        bool visible;
    };
    std::vector<Update> updates;

  public slots:
    void Updated(const QString& uri, const QVariantMap& properties) {
        // Missing keys read as 0.0 and false.
        updates.push_back({uri, properties.value(QStringLiteral("progress")).toDouble(),
                           properties.value(QStringLiteral("progress-visible")).toBool()});
    }
};

struct NotifyCase {
    const char* name;
    bool windowActive;
    bool failed;
    const char* summary;  // nullptr: no notification
    const char* body;
};

TEST(DesktopBusTest, JobProgressOnTheLauncherAndItsOutcomeAsANotification) {
    // Per these cases, a failed mode adds its name to the summary and its message to the body.
    // With the window active, no notification is expected even after a failure.
    const NotifyCase cases[] = {
        {"made, window elsewhere", false, false, "Tessavel: Done!",
         "clip_preview.mp4\nclip_deluxe.mp4"},
        {"a mode failed, window elsewhere", false, true, "Tessavel: Failed: standard",
         "clip_preview.mp4\nclip_deluxe.mp4\nstandard: x264 [error]: broken"},
        {"the user looks at the window", true, true, nullptr, nullptr},
    };
    for (const NotifyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh bus for each case, so the update and notification counts start from zero.
        PrivateBus bus;
        ASSERT_TRUE(bus.Ok()) << "no private bus (dbus-daemon)";
        NotificationServer server;
        ASSERT_TRUE(
            bus.Services().registerService(QStringLiteral("org.freedesktop.Notifications")));
        ASSERT_TRUE(bus.Services().registerObject(QStringLiteral("/org/freedesktop/Notifications"),
                                                  &server, QDBusConnection::ExportAllSlots));
        LauncherListener launcher;
        ASSERT_TRUE(bus.Services().connect(
            QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
            QStringLiteral("Update"), &launcher, SLOT(Updated(QString, QVariantMap))));

        JobRunner runner;
        // The lambda reports the window as active or not, taken from the case.
        JobNotifier notifier(
            std::make_unique<DesktopNotifier>(QLatin1String(kDesktopId), bus.Program()),
            [&] { return c.windowActive; });
        notifier.SetTexts(MakeUiTexts(false));
        notifier.Attach(&runner);

        // The runner's events of a job: preview made, standard failed or made, deluxe made.
        emit runner.stageStarted(StageStartedEvent{1, "preview", kStageVideo, 0, 1});
        emit runner.progressed(45);
        emit runner.progressed(45);  // the same position is not sent again
        emit runner.progressed(100);
        JobFinishedEvent end;
        end.made.push_back({.mode = 1,
                            .modeName = "preview",
                            .made = true,
                            .message = "",
                            .outFile = "/v/clip_preview.mp4",
                            .plannedFile = "/v/clip_preview.mp4"});
        if (c.failed)
            end.failed.push_back({.mode = 2,
                                  .modeName = "standard",
                                  .made = false,
                                  .message = "x264 [error]: broken",
                                  .outFile = "/v/clip_standard.mp4",
                                  .plannedFile = "/v/clip_standard.mp4"});
        end.made.push_back({.mode = 3,
                            .modeName = "deluxe",
                            .made = true,
                            .message = "",
                            .outFile = "/v/clip_deluxe.mp4",
                            .plannedFile = "/v/clip_deluxe.mp4"});
        emit runner.jobFinished(end);

        // A case that expects no notification waits only for the launcher updates. Settle then
        // makes sure that a late notification would already have arrived.
        ASSERT_TRUE(Pump(
            [&] { return launcher.updates.size() >= 4 && (!c.summary || !server.shown.empty()); }));
        ASSERT_TRUE(bus.Settle());  // nothing more arrives
        ASSERT_EQ(launcher.updates.size(), 4u);
        // Traced: 0 when the stage starts, 0.45 for progress 45, 1.0 for 100, then hidden at 0
        // when the job ends. The repeated 45 adds nothing.
        const std::pair<double, bool> expected[] = {
            {0.0, true}, {0.45, true}, {1.0, true}, {0.0, false}};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(launcher.updates[i].uri, "application://org.tessavel.Tessavel.desktop");
            EXPECT_DOUBLE_EQ(launcher.updates[i].progress, expected[i].first) << i;
            EXPECT_EQ(launcher.updates[i].visible, expected[i].second) << i;
        }
        if (!c.summary) {
            EXPECT_TRUE(server.shown.empty());
            continue;
        }
        ASSERT_EQ(server.shown.size(), 1u);
        EXPECT_EQ(server.shown[0].app, "Tessavel");
        EXPECT_EQ(server.shown[0].icon, "org.tessavel.Tessavel");
        EXPECT_EQ(server.shown[0].summary, c.summary);
        EXPECT_EQ(server.shown[0].body, c.body);
        // 0 because this is the notifier's first notification, so it replaces nothing.
        EXPECT_EQ(server.shown[0].replaces, 0u);
        EXPECT_EQ(server.shown[0].hints.value("desktop-entry").toString(), "org.tessavel.Tessavel");
    }
}

TEST(DesktopBusTest, WithoutANotificationServerNothingHappens) {
    PrivateBus bus;
    ASSERT_TRUE(bus.Ok());
    DesktopNotifier notifier(QLatin1String(kDesktopId), bus.Program());
    // No one owns the notification name on this bus, so the call gets an error reply. The test
    // passes if nothing crashes or blocks and the bus still answers.
    notifier.Notify("Tessavel: Done!", "");  // the error reply is dropped
    notifier.SetProgress(0.5);
    EXPECT_TRUE(bus.Settle());
    // A connection named "none" was never opened, so it is not connected and both calls return at
    // once.
    DesktopNotifier offline(QLatin1String(kDesktopId), QDBusConnection(QStringLiteral("none")));
    offline.Notify("Tessavel: Done!", "");
    offline.SetProgress(0.5);
    SUCCEED();
}

// ---- Power-off ----

// logind's manager as far as power-off goes: answers CanPowerOff with canAnswer, and PowerOff
// with success or with errorName.
class FakeLogind : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

  public:
    QString canAnswer;
    QString errorName;                // empty: PowerOff succeeds
    std::vector<bool> powerOffCalls;  // the interactive flag of each

  public slots:
    QString CanPowerOff() { return canAnswer; }
    // Returning without an error sends a success reply. sendErrorReply comes from QDBusContext,
    // which is why the class derives from it.
    void PowerOff(bool interactive) {
        powerOffCalls.push_back(interactive);
        if (!errorName.isEmpty())
            sendErrorReply(errorName, QStringLiteral("Interactive authentication required."));
    }
};

struct PowerCase {
    const char* name;
    bool serviceThere;
    const char* canAnswer;
    const char* errorName;
    PowerOffResult::Outcome outcome;
    int powerOffCalls;
    const char* detail;
};

TEST(DesktopBusTest, PowerOffAsksLogindAndTellsARefusal) {
    using O = PowerOffResult::Outcome;
    // The cases follow PowerOff's branches. "yes" and "challenge" lead to one PowerOff call, and
    // its error gives Refused with the service's message. "no" and "na" stop at CanPowerOff.
    // Without a registered service, the daemon's own error gives Unavailable with a non-empty
    // text.
    const PowerCase cases[] = {
        {"allowed", true, "yes", "", O::Requested, 1, ""},
        {"polkit asks, user says yes", true, "challenge", "", O::Requested, 1, ""},
        {"polkit asks, user refuses", true, "challenge", "org.freedesktop.DBus.Error.AccessDenied",
         O::Refused, 1, "Interactive authentication required."},
        {"not allowed", true, "no", "", O::Refused, 0, "logind answers CanPowerOff with \"no\""},
        {"not supported", true, "na", "", O::Refused, 0, "logind answers CanPowerOff with \"na\""},
        {"no logind", false, "", "", O::Unavailable, 0, nullptr},
    };
    // A set override would bypass logind entirely.
    unsetenv("TESSAVEL_POWEROFF_COMMAND");
    for (const PowerCase& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateBus bus;
        ASSERT_TRUE(bus.Ok());
        FakeLogind logind;
        logind.canAnswer = c.canAnswer;
        logind.errorName = c.errorName;
        if (c.serviceThere) {
            ASSERT_TRUE(bus.Services().registerService(QStringLiteral("org.freedesktop.login1")));
            ASSERT_TRUE(bus.Services().registerObject(QStringLiteral("/org/freedesktop/login1"),
                                                      &logind, QDBusConnection::ExportAllSlots));
        }
        std::vector<PowerOffResult> results;
        // done is expected to run later, from the event loop, which Pump drives.
        PowerOff([&](const PowerOffResult& r) { results.push_back(r); }, bus.Program());
        ASSERT_TRUE(Pump([&] { return !results.empty(); }));
        ASSERT_TRUE(bus.Settle());
        ASSERT_EQ(results.size(), 1u);  // told once
        EXPECT_EQ(results[0].outcome, c.outcome);
        if (c.detail) {
            EXPECT_EQ(results[0].detail, c.detail);
        } else {
            EXPECT_FALSE(results[0].detail.isEmpty());
        }
        // Every PowerOff call must carry interactive=true.
        ASSERT_EQ(logind.powerOffCalls.size(), size_t(c.powerOffCalls));
        for (bool interactive : logind.powerOffCalls)
            EXPECT_TRUE(interactive);
    }
}

// The test command stands in for logind; its failure is a refusal too.
TEST(DesktopBusTest, TheTestCommandsExitStatusDecides) {
    // /nonexistent/poweroff cannot be run, so it gives a negative code and therefore Unavailable,
    // not Refused.
    const std::pair<const char*, PowerOffResult::Outcome> cases[] = {
        {"/bin/true", PowerOffResult::Outcome::Requested},
        {"/bin/false", PowerOffResult::Outcome::Refused},
        {"/nonexistent/poweroff", PowerOffResult::Outcome::Unavailable},
    };
    for (auto [command, outcome] : cases) {
        setenv("TESSAVEL_POWEROFF_COMMAND", command, 1);
        std::vector<PowerOffResult> results;
        // A disconnected bus shows that the override path never touches D-Bus.
        PowerOff([&](const PowerOffResult& r) { results.push_back(r); },
                 QDBusConnection(QStringLiteral("none")));
        ASSERT_EQ(results.size(), 1u) << command;  // told before PowerOff returns
        EXPECT_EQ(results[0].outcome, outcome) << command;
    }
    // Unset so that later tests reach logind.
    unsetenv("TESSAVEL_POWEROFF_COMMAND");
}

}  // namespace
}  // namespace tv

#include "DesktopBusTest.moc"
