/*
 * Turns runner events into display strings and signals, so the window only has to connect those
 * signals to its controls. SetLook must be called before a job starts, because every handler reads
 * the texts, version and caption stored there.
 */
#include "ui/JobPresenter.h"

#include <filesystem>
#include <vector>

#include "job/StatusTexts.h"
#include "workers/JobRunner.h"

namespace tv {

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

JobPresenter::JobPresenter(QObject* parent) : QObject(parent) {}

void JobPresenter::Attach(JobRunner* runner) {
    connect(runner, &JobRunner::stageStarted, this, &JobPresenter::StageStarted);
    connect(runner, &JobRunner::progressed, this, &JobPresenter::Progressed);
    connect(runner, &JobRunner::jobFinished, this, &JobPresenter::JobFinished);
}

void JobPresenter::SetLook(const UiTexts& texts, const std::string& shortVersion,
                           const std::string& baseCaption) {
    texts_ = texts;
    shortVersion_ = shortVersion;
    baseCaption_ = baseCaption;
}

void JobPresenter::ShowStatus(const std::string& text) {
    status_ = Q(text);
    emit statusChanged(status_);
}

void JobPresenter::StageStarted(const StageStartedEvent& e) {
    switch (e.stage) {
        case kStageVideo:
            ShowStatus(VideoStatusText(texts_, e.modeName, e.pass, e.passCount));
            break;
        case kStageAudio:
            ShowStatus(AudioStatusText(texts_, e.modeName));
            break;
        case kStageMux:
            ShowStatus(MuxStatusText(texts_, e.modeName));
            break;
        // A stage of no kind shows no status, but it still resets the bar below.
        case kStageNone:
            break;
    }
    emit progressChanged(0);
}

void JobPresenter::Progressed(int position) {
    emit progressChanged(position);
    emit appTitleChanged(Q(ProgressAppTitle(position, shortVersion_)));
    emit captionChanged(Q(ProgressCaption(position, baseCaption_)));
}

// The final status is built in three parts. First comes the plain outcome from the failed mode
// names. Then come the modes whose output carries warnings. Last, a "; "-separated note is added
// for each renamed output, naming only its file, e.g. "clip_1.mp4" for "/out/clip_1.mp4".
void JobPresenter::JobFinished(const JobFinishedEvent& e) {
    std::vector<std::string> failedNames;
    for (const auto& f : e.failed)
        failedNames.push_back(f.modeName);
    const std::string done = FinalStatusText(texts_, failedNames);
    // Damage concealed in the source is never hidden: the modes made over it are named.
    std::vector<std::string> concealed;
    for (const auto& m : e.made)
        if (!m.warnings.empty())
            concealed.push_back(m.modeName);
    std::string status = ConcealedStatusText(texts_, done, concealed);
    // An MP4 that went under another name than the one chosen at Start is named.
    for (const auto& m : e.made)
        if (m.Renamed())
            status += "; " + SavedAsText(texts_, m.modeName,
                                         std::filesystem::path(m.outFile).filename().string());
    ShowStatus(status);
    // The task-bar title gets only the plain outcome, without the warning and renamed-file notes
    // that the status line carries.
    emit appTitleChanged(Q(FinalAppTitle(done, shortVersion_)));
}

}  // namespace tv
