#pragma once

#include <QObject>
#include <QString>

#include <string>

#include "job/UiTexts.h"
#include "workers/JobEvents.h"

namespace tv {

class JobRunner;

// Words a job runner's events for the main window: the status line (Label1), the progress bar
// (ProgressBar1), the task-bar title and the window caption, in the window's language. A stage's
// start shows its status and puts the bar back to 0; every progress after it also sets both
// titles; the end of the job shows the final status and its task-bar title, while the caption
// keeps the last progress.
class JobPresenter : public QObject {
    Q_OBJECT

  public:
    explicit JobPresenter(QObject* parent = nullptr);

    // Follows runner's events from now on.
    void Attach(JobRunner* runner);
    // The language, the short version ("3.6") and the caption without progress ("Tessavel GUI
    // 3.6") the next job is shown with.
    void SetLook(const UiTexts& texts, const std::string& shortVersion,
                 const std::string& baseCaption);

    // The status line as last shown.
    QString Status() const { return status_; }

  signals:
    void statusChanged(const QString& text);      // Label1
    void progressChanged(int position);           // ProgressBar1, 0..100
    void appTitleChanged(const QString& title);   // task-bar text: "45% - VOR 3.6"
    void captionChanged(const QString& caption);  // window caption: "45% - Tessavel GUI 3.6"

  private:
    void StageStarted(const StageStartedEvent& e);
    void Progressed(int position);
    void JobFinished(const JobFinishedEvent& e);
    void ShowStatus(const std::string& text);

    UiTexts texts_;
    std::string shortVersion_;
    std::string baseCaption_;
    QString status_;
};

}  // namespace tv
