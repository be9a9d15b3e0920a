#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "job/UiTexts.h"
#include "platform/desktop/Notifications.h"
#include "workers/JobEvents.h"

namespace tv {

class JobRunner;

// Tells the desktop about a job: its progress on the launcher while it runs (the progress bar's
// position), and its outcome as a notification when the job ends while the window is not the
// active one (somebody looking at another window): made, or which modes failed, in the
// window's language.
class JobNotifier : public QObject {
    Q_OBJECT

  public:
    // windowActive tells whether the user looks at the window at the end.
    JobNotifier(std::unique_ptr<DesktopNotifier> desktop, std::function<bool()> windowActive,
                QObject* parent = nullptr);

    // Follows runner's events from now on.
    void Attach(JobRunner* runner);
    // The language of the next job's notification.
    void SetTexts(const UiTexts& texts) { texts_ = texts; }

    // The notification's summary and body for the end of a job.
    static QString Summary(const UiTexts& texts, const JobFinishedEvent& e);
    static QString Body(const JobFinishedEvent& e);

  private:
    void JobFinished(const JobFinishedEvent& e);

    std::unique_ptr<DesktopNotifier> desktop_;
    std::function<bool()> windowActive_;
    UiTexts texts_;
};

}  // namespace tv
