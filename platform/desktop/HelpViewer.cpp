#include "platform/desktop/HelpViewer.h"

#include <QDesktopServices>
#include <QUrl>

namespace tv {

bool OpenWithDesktop(const QString& path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

}  // namespace tv
