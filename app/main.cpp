// Tessavel: one instance per user, the main window, then the mode settings dialog.
// `Tessavel [debug] [FILE]`: FILE (a path or a file: URL) becomes the source as if dropped.
#include <QApplication>
#include <cstdio>

#include "platform/ToolPaths.h"
#include "platform/desktop/Notifications.h"
#include "platform/desktop/SingleInstance.h"
#include "ui/MessageBoxes.h"
#include "ui/duMain.h"
#include "ui/duSettings.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tessavel"));
    // Ties the window to its desktop entry (icon, launcher, notifications).
    QGuiApplication::setDesktopFileName(QLatin1String(tv::kDesktopId));

    tv::SingleInstanceLock lock(QStringLiteral("Tessavel3"));
    QString why;
    const tv::SingleInstanceLock::Result locked = lock.Acquire(&why);
    switch (locked) {
        case tv::SingleInstanceLock::Result::Acquired:
            break;
        case tv::SingleInstanceLock::Result::HeldByOther:
            tv::ShowBox(nullptr, tv::BoxKind::Error, QStringLiteral("Приложение уже запущено."));
            return 1;
        case tv::SingleInstanceLock::Result::Unavailable:
            // Only a copy that runs refuses the start; without a lock file none can be seen.
            std::fprintf(stderr, "Tessavel: %s; starting without the check for a running copy\n",
                         why.toLocal8Bit().constData());
            break;
    }

    tv::StartupOptions options;
    options.args = QApplication::arguments().mid(1);
    options.exeName = QString::fromStdString(tv::ExeName());  // names the settings file
    options.soleCopy = locked == tv::SingleInstanceLock::Result::Acquired;
    tv::TForm1 form1(options);
    auto* form2 = new tv::TForm2(form1.RussianUI, &form1);  // lives as long as the main window
    form1.SetSettingsDialog(form2);
    form1.show();
    return app.exec();
}
