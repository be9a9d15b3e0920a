#include "workers/JobRunner.h"

#include <utility>

#include "workers/WorkerNotify.h"
#include "workers/duThreadAudio.h"
#include "workers/duThreadMuxer.h"
#include "workers/duThreadVideo.h"

namespace tv {

JobRunner::JobRunner(QObject* parent) : QObject(parent) {}

JobRunner::~JobRunner() {
    Abort();
    AbortFlag = true;
    JoinWorker();
}

void JobRunner::Start(JobSetup setup) {
    if (appState_ != kAppIdle)
        return;
    job_ = std::move(setup);
    ModeSelector();
}

QStringList JobRunner::FailureMessages() const {
    QStringList list;
    for (const auto& f : failures_)
        list << QString::fromStdString(wm_[f.mode].ModeName + ": " + f.message);
    return list;
}

bool JobRunner::CloseQuery(const std::function<bool()>& confirm) {
    if (appState_ != kAppEncoding)
        return true;
    if (confirm && !confirm())
        return false;
    // The box may have stayed open while the job went on or finished: judge it as it is now.
    Abort();
    return true;
}

void JobRunner::Abort() {
    if (appState_ != kAppEncoding || closing_)
        return;
    closing_ = true;
    AbortFlag = true;
    JoinWorker();
    // A completion the worker posted before it saw the flag finds no live worker and is dropped.
    if (curMode_ != 0)
        RemoveOutput(wm_[curMode_].OutFile);
    DelTemp();
    appState_ = kAppFinished;
}

int JobRunner::NextSerial() {
    liveSerial_ = ++lastSerial_;
    return liveSerial_;
}

void JobRunner::JoinWorker() {
    // Each worker is waited for and freed once: the pointer is cleared with it.
    if (vid_)
        vid_->Join(), vid_.reset();
    if (aud_)
        aud_->Join(), aud_.reset();
    if (mux_)
        mux_->Join(), mux_.reset();
    liveSerial_ = 0;
}

void JobRunner::SetStatus(const std::string& text) {
    status_ = QString::fromStdString(text);
    emit statusChanged(status_);
}

void JobRunner::SetProgress(int position, bool withTitles) {
    progress_ = position;
    emit progressChanged(progress_);
    if (withTitles) {
        emit appTitleChanged(
            QString::fromStdString(ProgressAppTitle(progress_, job_.ShortVersion)));
        emit captionChanged(QString::fromStdString(ProgressCaption(progress_, job_.BaseCaption)));
    }
}

void JobRunner::ModeSelector() {
    if (closing_)
        return;
    appState_ = kAppEncoding;
    const int mode = SelectMode(wm_);
    if (mode != 0)
        Start264(mode);
    else
        FinishJob();
}

void JobRunner::FinishJob() {
    std::vector<std::string> names;
    for (const auto& f : failures_)
        names.push_back(wm_[f.mode].ModeName);
    const std::string status = FinalStatusText(job_.Texts, names);
    SetStatus(status);
    emit appTitleChanged(QString::fromStdString(FinalAppTitle(status, job_.ShortVersion)));
    appState_ = kAppFinished;
    emit finished(failures_.empty());
    if (powerOff_)
        emit powerOffRequested();
}

void JobRunner::Start264(int mode) {
    if (closing_)
        return;
    curMode_ = mode;
    SetStatus(VideoStatusText(job_.Texts, wm_, mode));
    SetProgress(0, false);
    if (closing_)  // a slot of those signals may have accepted a close
        return;
    try {
        WriteLinesCrLf(job_.Paths.script, wm_[mode].Script);
    } catch (const JobError& e) {
        FailCurrentMode(e.what());
        return;
    }
    const int pass = NextPassNumber(wm_, mode);
    CmdLine = VideoCommand(job_.Paths, wm_[mode], job_.FrameRate, pass);
    if (job_.DebugMode)
        debugLog_.push_back(CmdLine.Render());
    wm_[mode].Passes = wm_[mode].Passes - 1;
    // A stream left by an earlier run never counts as this run's output.
    RemoveFileQuietly(job_.Paths.videoStream);
    curStage_ = kStageVideo;
    vid_ = std::make_unique<TVid>(
        TVid::Input{CmdLine.Argv(), job_.Paths.videoStream, {this, NextSerial(), &AbortFlag}});
}

void JobRunner::StartAAC() {
    if (closing_)
        return;
    SetStatus(AudioStatusText(job_.Texts, wm_, curMode_));
    SetProgress(0, false);
    if (closing_)  // a slot of those signals may have accepted a close
        return;
    try {
        WriteLinesCrLf(job_.Paths.audioBatch, {AudioBatchLine(job_.Paths, wm_[curMode_])});
    } catch (const JobError& e) {
        FailCurrentMode(e.what());
        return;
    }
    CmdLine = Command().Quoted(job_.Paths.audioBatch);
    if (job_.DebugMode)
        debugLog_.push_back(CmdLine.Render());
    RemoveFileQuietly(job_.Paths.audioStream);
    curStage_ = kStageAudio;
    aud_ = std::make_unique<TAud>(TAud::Input{job_.Paths.batch,
                                              job_.Paths.audioBatch,
                                              job_.Paths.audioStream,
                                              job_.Paths.wavi,
                                              job_.Paths.script,
                                              {this, NextSerial(), &AbortFlag}});
}

void JobRunner::StartMuxer(const std::string& audioFile, bool audioExpected) {
    if (closing_)
        return;
    SetStatus(MuxStatusText(job_.Texts, wm_, curMode_));
    SetProgress(0, false);
    if (closing_)  // a slot of those signals may have accepted a close
        return;
    const WMR& mode = wm_[curMode_];
    CmdMuxVideo = MuxVideoCommand(job_.Paths, mode);
    CmdLine = MuxCommand(job_.Paths, mode, audioFile);
    CmdMuxTags = MuxTagsCommand(job_.Paths, mode, job_.Author, job_.Title, job_.ShortVersion,
                                job_.DebugMode);
    if (job_.DebugMode)
        debugLog_.push_back(CmdLine.Render());
    curStage_ = kStageMux;
    mux_ =
        std::make_unique<TMux>(TMux::Input{{CmdMuxVideo.Argv(), CmdLine.Argv(), CmdMuxTags.Argv()},
                                           mode.OutFile,
                                           audioExpected,
                                           {this, NextSerial(), &AbortFlag}});
}

void JobRunner::DelTemp() {
    tv::DelTemp(job_.Paths, job_.DebugMode, wm_, debugLog_);
}

void JobRunner::FailCurrentMode(const std::string& message) {
    failures_.push_back({curMode_, message});
    FailMode(wm_, curMode_);
    DelTemp();
    ModeSelector();
}

bool JobRunner::event(QEvent* e) {
    if (e->type() == WorkerNotifyEvent::EventType()) {
        WMWorkerNotify(*static_cast<WorkerNotifyEvent*>(e));
        return true;
    }
    return QObject::event(e);
}

void JobRunner::WMWorkerNotify(const WorkerNotifyEvent& e) {
    // Only the live worker is listened to: not one the abort has already let go, nor an
    // earlier stage's.
    if (closing_ || e.serial == 0 || e.serial != liveSerial_)
        return;
    const bool done = e.wParam == kWorkerDone;
    switch (e.lParam) {
        case kNotifyVideo:
            if (!done) {
                SetProgress(ClampProgress(e.wParam), true);
                return;
            }
            SetProgress(100, true);
            if (closing_)  // a slot of those signals accepted a close: the abort took over
                return;
            JoinWorker();
            switch (NextAfterVideo(wm_, curMode_, job_.Source, e.outcome.ok)) {
                case AfterVideo::NextPass:
                    ModeSelector();
                    break;
                case AfterVideo::MuxReadyAac:
                    StartMuxer(MuxAudioFile(job_.Paths, wm_, curMode_, job_.Source), true);
                    break;
                case AfterVideo::Audio:
                    StartAAC();
                    break;
                case AfterVideo::FailMode:
                    FailCurrentMode(e.outcome.message);
                    break;
            }
            return;
        case kNotifyAudio:
            if (!done) {
                SetProgress(StepProgress(progress_), true);
                return;
            }
            SetProgress(100, true);
            if (closing_)  // a slot of those signals accepted a close: the abort took over
                return;
            JoinWorker();
            switch (NextAfterAudio(e.outcome.ok, e.outcome.noAudio)) {
                case AfterAudio::Mux:
                    StartMuxer(job_.Paths.audioStream, true);
                    break;
                case AfterAudio::MuxVideoOnly:
                    StartMuxer(job_.Paths.audioStream, false);
                    break;
                case AfterAudio::FailMode:
                    FailCurrentMode(e.outcome.message);
                    break;
            }
            return;
        case kNotifyMux:
            if (!done) {
                SetProgress(StepProgress(progress_), true);
                return;
            }
            SetProgress(100, true);
            if (closing_)  // a slot of those signals accepted a close: the abort took over
                return;
            JoinWorker();
            if (!e.outcome.ok) {
                FailCurrentMode(e.outcome.message);
                return;
            }
            DelTemp();
            ModeSelector();
            return;
        default:
            return;
    }
}

}  // namespace tv
