#pragma once

#include <QDBusConnection>
#include <QString>
#include <memory>

namespace tv {

// The id of the program's desktop entry (org.tessavel.Tessavel.desktop).
inline constexpr char kDesktopId[] = "org.tessavel.Tessavel";

// The program's voice on the desktop's session bus: notifications
// (org.freedesktop.Notifications) and the progress shown on its launcher or task-bar entry
// (the com.canonical.Unity.LauncherEntry signal that docks and task managers follow). Calls
// are sent without waiting; without a session bus, or without a notification server, nothing
// happens.
class DesktopNotifier {
  public:
    // desktopId: the desktop entry's id without ".desktop" ("org.tessavel.Tessavel").
    explicit DesktopNotifier(const QString& desktopId,
                             const QDBusConnection& bus = QDBusConnection::sessionBus());

    // Shows a notification; a later one replaces the earlier one of this notifier once the
    // server has told its id.
    void Notify(const QString& summary, const QString& body);

    // Shows fraction (0..1) as the launcher's progress; repeated values are not sent again.
    void SetProgress(double fraction);
    // Hides the launcher's progress.
    void HideProgress();

    // The launcher's address: "application://ID.desktop".
    QString AppUri() const;

  private:
    void SendLauncherUpdate(double progress, bool visible);

    QString desktopId_;
    QDBusConnection bus_;
    std::shared_ptr<quint32> lastId_ = std::make_shared<quint32>(0);  // the last one shown
    double shownProgress_ = -1;
    bool progressVisible_ = false;
};

}  // namespace tv
