/*
 * Mirrors a JobRunner's events onto the desktop. Progress goes to the launcher as a fraction. At
 * the job's end the progress is hidden and, unless the window is active, a notification is sent:
 * its summary names the outcome and its body lists what was made and what failed.
 */
#include "ui/JobNotifier.h"

#include <QFileInfo>
#include <QStringList>
#include <vector>

#include "workers/JobRunner.h"

namespace tv {

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

JobNotifier::JobNotifier(std::unique_ptr<DesktopNotifier> desktop,
                         std::function<bool()> windowActive, QObject* parent)
    : QObject(parent), desktop_(std::move(desktop)), windowActive_(std::move(windowActive)) {}

void JobNotifier::Attach(JobRunner* runner) {
    connect(runner, &JobRunner::stageStarted, this,
            [this](const StageStartedEvent&) { desktop_->SetProgress(0.0); });
    connect(runner, &JobRunner::progressed, this,
            [this](int position) { desktop_->SetProgress(position / 100.0); });
    connect(runner, &JobRunner::jobFinished, this, &JobNotifier::JobFinished);
}

QString JobNotifier::Summary(const UiTexts& texts, const JobFinishedEvent& e) {
    std::vector<std::string> failedNames;
    for (const auto& f : e.failed)
        failedNames.push_back(f.modeName);
    return QStringLiteral("Tessavel: ") + Q(FinalStatusText(texts, failedNames));
}

QString JobNotifier::Body(const JobFinishedEvent& e) {
    QStringList lines;
    for (const auto& m : e.made)
        lines << QFileInfo(Q(m.outFile)).fileName();
    for (const auto& f : e.failed)
        lines << Q(f.modeName + ": " + f.message);
    return lines.join(QLatin1Char('\n'));
}

void JobNotifier::JobFinished(const JobFinishedEvent& e) {
    desktop_->HideProgress();
    // An empty windowActive_ counts as inactive, so the notification is still sent.
    if (windowActive_ && windowActive_())
        return;
    desktop_->Notify(Summary(texts_, e), Body(e));
}

}  // namespace tv
