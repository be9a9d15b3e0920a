#include "workers/JobRunner.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "job/WorkFiles.h"
#include "platform/FileIo.h"

#include "tessavel_version.h"
#include "workers/WorkerNotify.h"
#include "workers/duThreadAudio.h"
#include "workers/duThreadMuxer.h"
#include "workers/duThreadVideo.h"

namespace tv {

namespace {

// The version the MP4 tags name: "3.6".
std::string TagVersion() {
    return std::string(TESSAVEL_VERSION).substr(0, 3);
}

}  // namespace

JobRunner::JobRunner(QObject* parent) : QObject(parent) {}

JobRunner::~JobRunner() {
    Abort();
    AbortFlag = true;
    audioAbort_ = true;
    JoinWorker();
    StopEarlyAudio();
}

void JobRunner::Start(JobSetup setup) {
    if (appState_ != kAppIdle)
        return;
    job_ = std::move(setup);
    modeWarnings_.clear();
    ModeSelector();
}

QStringList JobRunner::FailureMessages() const {
    QStringList list;
    for (const auto& f : failed_)
        list << QString::fromStdString(f.modeName + ": " + f.message);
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
    audioAbort_ = true;  // the audio run polls a flag of its own
    JoinWorker();
    StopEarlyAudio();
    // A completion the worker posted before it saw the flag finds no live worker and is dropped.
    // The modes made keep their MP4s; the current one has only its temporary file.
    DropMuxOutput();
    DelTemp();
    RemoveFileQuietly(job_.OwnFilesList);
    appState_ = kAppFinished;
}

int JobRunner::NextSerial() {
    liveSerial_ = ++lastSerial_;
    return liveSerial_;
}

void JobRunner::JoinWorker() {
    // Each worker is waited for and freed once: the pointer is cleared with it.
    if (worker_) {
        worker_->Join();
        worker_.reset();
    }
    liveSerial_ = 0;
}

void JobRunner::BeginStage(StageValue stage, int pass, int passCount) {
    progress_ = 0;
    emit stageStarted({curMode_, wm_[curMode_].ModeName, stage, pass, passCount});
}

void JobRunner::SetProgress(int position) {
    progress_ = position;
    emit progressed(progress_);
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
    // Every temporary the list names is delivered or removed by now.
    RemoveFileQuietly(job_.OwnFilesList);
    appState_ = kAppFinished;
    emit jobFinished({made_, failed_});
    if (powerOff_)
        emit powerOffRequested();
}

void JobRunner::Start264(int mode) {
    if (closing_)
        return;
    curMode_ = mode;
    BeginStage(kStageVideo, NextPassNumber(wm_, mode), PassCount(wm_, mode));
    if (closing_)  // a slot of that signal may have accepted a close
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
    worker_ = std::make_unique<TVid>(
        TVid::Input{CmdLine.Argv(), job_.Paths.videoStream, {this, NextSerial(), &AbortFlag}});
    // With the mode's last pass the sound can be encoded at the same time, unless a ready
    // AAC file will replace it.
    if (wm_[mode].Passes == 0 && !UsesReadyAac(mode, wm_[mode], job_.Source))
        StartEarlyAudio();
}

void JobRunner::StartEarlyAudio() {
    StopEarlyAudio();
    try {
        WriteLinesCrLf(job_.Paths.audioBatch, {AudioBatchLine(job_.Paths, wm_[curMode_])});
    } catch (const JobError&) {
        // The audio stage writes it again and reports the failure in its turn.
        RemoveFileQuietly(job_.Paths.audioBatch);
        return;
    }
    RemoveFileQuietly(job_.Paths.audioStream);
    audioAbort_ = false;  // no audio run is left that polls it
    earlySerial_ = ++lastSerial_;
    earlyDone_ = false;
    earlyOutcome_ = {};
    // At the video's low priority: the sound never holds x264 back.
    earlyAudio_ = std::make_unique<TAud>(TAud::Input{job_.Paths.batch,
                                                     job_.Paths.audioBatch,
                                                     job_.Paths.audioStream,
                                                     job_.Paths.wavi,
                                                     job_.Paths.script,
                                                     {this, earlySerial_, &audioAbort_},
                                                     19});
}

void JobRunner::StopEarlyAudio() {
    if (!earlyAudio_)
        return;
    audioAbort_ = true;
    earlyAudio_->Join();
    earlyAudio_.reset();
    earlySerial_ = 0;
    earlyDone_ = false;
    earlyOutcome_ = {};
    // Files of this run only: the batch it was given and what its programs wrote.
    RemoveFileQuietly(job_.Paths.audioStream);
    RemoveTemporariesOf(job_.Paths.audioStream);
    RemoveFileQuietly(job_.Paths.audioBatch);
}

void JobRunner::StartAAC() {
    if (closing_)
        return;
    BeginStage(kStageAudio, 0, 0);
    if (closing_)  // a slot of that signal may have accepted a close
        return;
    if (earlyAudio_) {
        // The run started with the last video pass becomes this stage's worker; an end it
        // reported meanwhile comes now, as the stage's own.
        CmdLine = Command().Quoted(job_.Paths.audioBatch);
        if (job_.DebugMode)
            debugLog_.push_back(CmdLine.Render());
        curStage_ = kStageAudio;
        worker_ = std::move(earlyAudio_);
        liveSerial_ = earlySerial_;
        earlySerial_ = 0;
        if (earlyDone_) {
            earlyDone_ = false;
            QCoreApplication::postEvent(
                this, new WorkerNotifyEvent(liveSerial_, kWorkerDone, kNotifyAudio,
                                            std::move(earlyOutcome_)));
            earlyOutcome_ = {};
        }
        return;
    }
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
    worker_ = std::make_unique<TAud>(TAud::Input{job_.Paths.batch,
                                                 job_.Paths.audioBatch,
                                                 job_.Paths.audioStream,
                                                 job_.Paths.wavi,
                                                 job_.Paths.script,
                                                 {this, NextSerial(), &AbortFlag},
                                                 0});
}

void JobRunner::StartMuxer(const std::string& audioFile, bool audioExpected) {
    if (closing_)
        return;
    BeginStage(kStageMux, 0, 0);
    if (closing_)  // a slot of that signal may have accepted a close
        return;
    // The three runs work on a hidden temporary file beside the output; the MP4 gets its name
    // once it is whole, after the tags.
    WMR mode = wm_[curMode_];
    auto out = std::make_unique<AtomicFile>();
    AtomicFileOptions options;
    options.removeOnSignal = false;  // the runner removes it, also on a signal
    options.noReplace = true;
    std::string error;
    if (!out->Create(mode.OutFile, &error, options)) {
        FailCurrentMode(error);
        return;
    }
    out->Close();
    RecordOwnFile(out->TempPath());
    muxOut_ = std::move(out);
    mode.OutFile = muxOut_->TempPath();
    CmdMuxVideo = MuxVideoCommand(job_.Paths, mode);
    CmdLine = MuxCommand(job_.Paths, mode, audioFile);
    CmdMuxTags =
        MuxTagsCommand(job_.Paths, mode, job_.Author, job_.Title, TagVersion(), job_.DebugMode);
    if (job_.DebugMode)
        debugLog_.push_back(CmdLine.Render());
    curStage_ = kStageMux;
    // A ready sound file of the user's is taken as it is; the job's own must last as long as
    // the video.
    const bool ownSound = audioExpected && audioFile == job_.Paths.audioStream;
    worker_ =
        std::make_unique<TMux>(TMux::Input{{CmdMuxVideo.Argv(), CmdLine.Argv(), CmdMuxTags.Argv()},
                                           mode.OutFile,
                                           audioExpected,
                                           {this, NextSerial(), &AbortFlag},
                                           ownSound});
}

void JobRunner::DelTemp() {
    tv::DelTemp(job_.Paths, job_.DebugMode, wm_, debugLog_);
}

bool JobRunner::DeliverOutput(std::string* error) {
    WMR& mode = wm_[curMode_];
    const std::string temp = muxOut_->TempPath();
    // The name chosen at Start may have been taken since (another program, another run on
    // the same source): the MP4 goes under the next free name then. No file is replaced.
    for (int tries = 0; !muxOut_->Commit(); ++tries) {
        const int e = errno;
        if (e != EEXIST || tries >= 1000) {
            *error =
                "cannot rename " + temp + " to " + muxOut_->FinalPath() + ": " + std::strerror(e);
            DropMuxOutput();
            return false;
        }
        muxOut_->SetFinalPath(IncName(job_.Source, mode.Suffix));
    }
    mode.OutFile = muxOut_->FinalPath();
    muxOut_.reset();
    created_.push_back(mode.OutFile);
    if (job_.DebugMode)
        debugLog_.push_back("Saved \"" + temp + "\" as \"" + mode.OutFile + "\"");
    return true;
}

void JobRunner::RecordOwnFile(const std::string& path) {
    if (job_.OwnFilesList.empty())
        return;
    const int fd =
        ::open(job_.OwnFilesList.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;  // only a help for cleaning up after a killed run
    const std::string line = path + "\n";
    WriteAll(fd, line.data(), line.size());
    ::close(fd);
}

void JobRunner::DropMuxOutput() {
    if (!muxOut_)
        return;
    const std::string temp = muxOut_->TempPath();
    muxOut_.reset();  // removes the temporary file
    // What a killed MP4Box leaves of its own writing to it.
    RemoveTemporariesOf(temp);
}

void JobRunner::ModeMade() {
    const std::string planned = wm_[curMode_].OutFile;
    std::string error;
    if (!DeliverOutput(&error)) {
        FailCurrentMode(error);
        return;
    }
    DelTemp();
    made_.push_back({curMode_,
                     wm_[curMode_].ModeName,
                     true,
                     {},
                     wm_[curMode_].OutFile,
                     planned,
                     std::move(modeWarnings_)});
    modeWarnings_.clear();
    emit modeFinished(made_.back());
    ModeSelector();
}

void JobRunner::NoteWarnings(const std::vector<std::string>& warnings) {
    for (const std::string& w : warnings) {
        // Each pass of x264 reports the same damage once more.
        if (std::find(modeWarnings_.begin(), modeWarnings_.end(), w) != modeWarnings_.end())
            continue;
        modeWarnings_.push_back(w);
        if (job_.DebugMode)
            debugLog_.push_back("Warning: " + w);
    }
}

void JobRunner::FailCurrentMode(const std::string& message) {
    failed_.push_back({curMode_, wm_[curMode_].ModeName, false, message, wm_[curMode_].OutFile,
                       wm_[curMode_].OutFile, std::move(modeWarnings_)});
    modeWarnings_.clear();
    StopEarlyAudio();
    DropMuxOutput();
    FailMode(wm_, curMode_);
    DelTemp();
    emit modeFinished(failed_.back());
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
    if (closing_ || e.serial == 0)
        return;
    if (e.serial == earlySerial_) {
        // The background audio run shows nothing while the video stage is seen; its end is
        // kept for the audio stage.
        if (e.lParam == kNotifyAudio && e.wParam == kWorkerDone) {
            earlyDone_ = true;
            earlyOutcome_ = e.outcome;
        }
        return;
    }
    // Only the live worker is listened to: not one the abort has already let go, nor an
    // earlier stage's.
    if (e.serial != liveSerial_)
        return;
    if (e.lParam != kNotifyVideo && e.lParam != kNotifyAudio && e.lParam != kNotifyMux)
        return;
    if (e.wParam != kWorkerDone) {
        // x264 reports its percentage; the sound and the muxer tick the bar on.
        SetProgress(e.lParam == kNotifyVideo ? ClampProgress(e.wParam) : StepProgress(progress_));
        return;
    }
    NoteWarnings(e.outcome.warnings);
    SetProgress(100);
    if (closing_)  // a slot of those signals accepted a close: the abort took over
        return;
    JoinWorker();
    if (e.lParam == kNotifyVideo) {
        switch (NextAfterVideo(wm_, curMode_, job_.Source, e.outcome.ok)) {
            case AfterVideo::NextPass:
                ModeSelector();
                break;
            case AfterVideo::MuxReadyAac:
                // SOURCE.m4a appeared while the video ran: the sound made meanwhile is not used.
                StopEarlyAudio();
                StartMuxer(MuxAudioFile(job_.Paths, wm_, curMode_, job_.Source), true);
                break;
            case AfterVideo::Audio:
                StartAAC();
                break;
            case AfterVideo::FailMode:
                FailCurrentMode(e.outcome.message);
                break;
        }
    } else if (e.lParam == kNotifyAudio) {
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
    } else if (e.outcome.ok) {
        ModeMade();
    } else {
        FailCurrentMode(e.outcome.message);
    }
}

}  // namespace tv
