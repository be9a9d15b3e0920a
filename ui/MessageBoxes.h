#pragma once

#include <QMessageBox>
#include <QPoint>
#include <QString>
#include <optional>

class QWidget;

namespace tv {

enum class BoxKind { Error, Warning };

// The program's own message boxes: title "Error" or "Warning" with the matching icon and
// English buttons whatever the interface language. With a position the box's top-left corner
// (frame included) stands there; without one it is centred on the screen.
// ShowBox gives OK; AskYesNo gives "&Yes" and "&No" and returns true for Yes.
void ShowBox(QWidget* parent, BoxKind kind, const QString& text,
             std::optional<QPoint> topLeft = std::nullopt);
bool AskYesNo(QWidget* parent, BoxKind kind, const QString& text,
              std::optional<QPoint> topLeft = std::nullopt);

// The text of the box that reports a failed operation: a full stop is added when the last
// character sorts after "." (so a text ending in ")" or "." gets none).
QString ExceptionText(const QString& message);

// The box that reports a failed operation: stop icon, OK, the application title as its title
// (see SetApplicationTitle), centred over parent (on the screen without one).
void ShowException(QWidget* parent, const QString& message);

// The application title ("VOR 3.6"): the task-bar text of the main window and the title of
// the failure box.
void SetApplicationTitle(const QString& title);
QString ApplicationTitle();

// Places a window so that its outer top-left corner (frame included) stands at topLeft, also
// before the window has been shown for the first time.
void MoveFrameTo(QWidget* window, const QPoint& topLeft);

}  // namespace tv
