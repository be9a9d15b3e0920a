#pragma once

#include <QString>

namespace tv {

// Hands a document to the desktop's default viewer (xdg-open on X11 desktops).
// False when no viewer could be asked; what the viewer then does is not checked.
bool OpenWithDesktop(const QString& path);

}  // namespace tv
