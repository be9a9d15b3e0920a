#include "platform/desktop/Power.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>

namespace tv {

QStringList PowerOffOverride() {
    const QString cmd = qEnvironmentVariable("TESSAVEL_POWEROFF_COMMAND");
    return cmd.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

void PowerOff() {
    QStringList words = PowerOffOverride();
    if (!words.isEmpty()) {
        const QString program = words.takeFirst();
        QProcess::startDetached(program, words);
        return;
    }
    if (!qEnvironmentVariableIsEmpty("TESSAVEL_POWEROFF_COMMAND"))
        return;  // only spaces
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PowerOff"));
    call << false;  // not interactive
    QDBusConnection::systemBus().call(call, QDBus::NoBlock);
}

}  // namespace tv
