// Tessavel: one instance per user, the main window, then the mode settings dialog.
#include <QApplication>

#include "platform/desktop/SingleInstance.h"
#include "ui/MessageBoxes.h"
#include "ui/duMain.h"
#include "ui/duSettings.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tessavel"));

    tv::SingleInstanceLock lock(QStringLiteral("Tessavel3"));
    if (!lock.TryLock()) {
        tv::ShowBox(nullptr, tv::BoxKind::Error, QStringLiteral("Приложение уже запущено."));
        return 1;
    }

    tv::StartupOptions options;
    options.args = QApplication::arguments().mid(1);
    tv::TForm1 form1(options);
    auto* form2 = new tv::TForm2(form1.RussianUI, &form1);  // lives as long as the main window
    form1.SetSettingsDialog(form2);
    form1.show();
    return app.exec();
}
