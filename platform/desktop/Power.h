#pragma once

#include <QString>
#include <QStringList>

namespace tv {

// Asks logind to power the machine off (org.freedesktop.login1.Manager.PowerOff over the
// system bus). When the environment variable TESSAVEL_POWEROFF_COMMAND is set, its words are
// run as a program with arguments instead (no shell), so that tests never switch a machine
// off. Nothing is reported when the request is refused.
void PowerOff();

// The replacement command from TESSAVEL_POWEROFF_COMMAND split at spaces; empty when unset.
QStringList PowerOffOverride();

}  // namespace tv
