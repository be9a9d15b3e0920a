#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace tv::test {

// A control of a window, found by its object name; a failure when there is none.
template <typename W>
W* Find(QWidget* window, const char* name) {
    W* w = window->findChild<W*>(QLatin1String(name));
    if (!w)
        ADD_FAILURE() << "no control " << name;
    return w;
}

// One QApplication for the whole test program (offscreen platform).
inline QApplication& App() {
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// A message box seen while it was shown.
struct SeenBox {
    QString title;
    QString text;
    QPoint topLeft;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
};

// Watches for modal windows while it lives: message boxes are recorded and closed with the
// button that answer names (the first button when answer is unset or names none); any other
// modal window (the settings dialog) goes to onDialog, which must close it.
class ModalWatcher {
  public:
    explicit ModalWatcher(std::function<void(QWidget*)> onDialog = {})
        : onDialog_(std::move(onDialog)) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
        timer_.start();
    }
    std::vector<SeenBox> boxes;
    int dialogs = 0;
    std::function<QString(const SeenBox&)> answer;

  private:
    void Poll() {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible() || w->property("tvSeen").toBool())
            return;
        w->setProperty("tvSeen", true);
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            SeenBox s;
            s.title = box->windowTitle();
            s.text = box->text();
            s.topLeft = box->frameGeometry().topLeft();
            s.icon = box->icon();
            for (QAbstractButton* b : box->buttons())
                s.buttons << b->text();
            boxes.push_back(s);
            QAbstractButton* press = box->buttons().first();
            const QString wanted = answer ? answer(s) : QString();
            for (QAbstractButton* b : box->buttons())
                if (!wanted.isEmpty() && b->text() == wanted)
                    press = b;
            press->click();
            return;
        }
        ++dialogs;
        if (onDialog_)
            onDialog_(w);
        w->setProperty("tvSeen", false);  // the settings dialog is reused
        w->setProperty("tvShown", false);
    }
    QApplication& app_ = App();  // before the timer, which needs the event loop
    QTimer timer_;
    std::function<void(QWidget*)> onDialog_;
};

}  // namespace tv::test
