#pragma once

#include <QDBusConnection>
#include <QString>
#include <QStringList>
#include <functional>

namespace tv {

// How a power-off request ended.
struct PowerOffResult {
    enum class Outcome {
        Requested,    // the machine is going down (or the test command ran well)
        Refused,      // logind or polkit said no, or the test command failed
        Unavailable,  // no logind to ask (no system bus, no service)
    };
    Outcome outcome = Outcome::Requested;
    QString detail;  // why, in the words of the service ("" when requested)
    bool Ok() const { return outcome == Outcome::Requested; }
};

using PowerOffDone = std::function<void(const PowerOffResult&)>;

// Asks logind to power the machine off: CanPowerOff first ("yes", or "challenge" when polkit
// will ask the user), then PowerOff with interactive=true so that polkit may ask. done (may be
// empty) hears the outcome once, on the calling thread's event loop.
//
// When the environment variable TESSAVEL_POWEROFF_COMMAND is set, its words are run as a
// program with arguments instead (no shell; tests never switch a machine off): its exit status
// 0 counts as requested, any other as refused; done then runs before PowerOff returns.
void PowerOff(const PowerOffDone& done = {},
              const QDBusConnection& systemBus = QDBusConnection::systemBus());

// The replacement command from TESSAVEL_POWEROFF_COMMAND split at spaces; empty when unset.
QStringList PowerOffOverride();

}  // namespace tv
