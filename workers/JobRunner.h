#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "job/Commands.h"
#include "job/JobSetup.h"
#include "job/Sequencer.h"
#include "job/Wmr.h"
#include "platform/AtomicFile.h"
#include "platform/ToolPaths.h"
#include "workers/JobEvents.h"
#include "workers/WorkerNotify.h"

namespace tv {

class Worker;

// Drives a prepared job through its modes and stages: ModeSelector, the launchers Start264,
// StartAAC and StartMuxer, the notification handler WMWorkerNotify, DelTemp and the abort of
// the close query. It owns the job state and the one worker that may exist, and tells a front
// end what happens as events (signals below); the front end words them. Lives on the main
// thread; workers post to it.
class JobRunner : public QObject {
    Q_OBJECT

  public:
    explicit JobRunner(QObject* parent = nullptr);
    // Aborts a job that still runs (its processes are ended and its work files removed).
    ~JobRunner() override;

    // Starts a prepared job (ModeSelector). Only from idle; later calls are ignored.
    void Start(JobSetup setup);

    // The close query: true when the window may close. While a job runs, confirm is asked (the
    // Yes/No box); on Yes the job is aborted as it stands at that moment, so a job that has
    // finished while the box was open needs no abort.
    bool CloseQuery(const std::function<bool()>& confirm);
    // The abort alone: ends the running stage's processes (their whole process group), waits
    // for its worker, removes the mode's unfinished MP4 (a temporary file of this job; no file
    // under an output name) and the work files (DelTemp). No stage starts afterwards. Does
    // nothing unless a job runs.
    void Abort();

    uint8_t AppState() const { return appState_; }
    int CurMode() const { return curMode_; }
    int CurStage() const { return curStage_; }
    int Progress() const { return progress_; }
    bool Aborted() const { return AbortFlag.load(); }
    const WorkModes& Modes() const { return wm_; }
    const std::vector<std::string>& DebugLog() const { return debugLog_; }
    // The MP4s this job has made, under the names they were given.
    const std::vector<std::string>& Created() const { return created_; }
    // The current mode's MP4 while the muxer works on it (a hidden temporary file beside the
    // output), else empty.
    std::string MuxTemporary() const { return muxOut_ ? muxOut_->TempPath() : std::string(); }
    // After the end: true when no mode failed.
    bool JobOk() const { return failed_.empty(); }
    // "preview: <the tool's last message>" for every failed mode, in the order they failed.
    QStringList FailureMessages() const;

  public slots:
    // CheckBox3: whether the computer is to be powered off when the job has finished.
    void setPowerOff(bool on) { powerOff_ = on; }

  signals:
    void stageStarted(const tv::StageStartedEvent& event);  // the progress is back at 0
    void progressed(int position);                          // the progress bar, 0..100
    void modeFinished(const tv::ModeFinishedEvent& event);
    void jobFinished(const tv::JobFinishedEvent& event);  // AppState is 1 from now on
    void powerOffRequested();  // after jobFinished, when power-off is ticked

  protected:
    bool event(QEvent* e) override;

  private:
    void ModeSelector();
    void Start264(int mode);
    void StartAAC();
    // The sound of a mode is encoded while its last video pass runs: the audio batch starts
    // with that pass, in the background, and the audio stage takes its run over when the video
    // stage ends. Until then nothing of it is shown: its ticks are dropped and its end is kept
    // for the audio stage.
    void StartEarlyAudio();
    // Ends a background audio run that no audio stage took over (its process group, its
    // thread) and removes the files it made: the batch, the audio stream and their temporaries.
    void StopEarlyAudio();
    void StartMuxer(const std::string& audioFile, bool audioExpected);
    void WMWorkerNotify(const WorkerNotifyEvent& e);
    void DelTemp();
    void ModeMade();
    bool DeliverOutput(std::string* error);
    void DropMuxOutput();
    void RecordOwnFile(const std::string& path);
    void FailCurrentMode(const std::string& message);
    // Keeps the concealed-damage lines a tool reported for the mode's event and debug log.
    void NoteWarnings(const std::vector<std::string>& warnings);
    void FinishJob();
    void JoinWorker();
    int NextSerial();

    // Tells of a new stage of the current mode; the progress goes back to 0.
    void BeginStage(StageValue stage, int pass, int passCount);
    void SetProgress(int position);

    JobSetup job_;
    WorkModes& wm_ = job_.Modes;
    uint8_t appState_ = kAppIdle;
    int curMode_ = 0;
    int curStage_ = kStageNone;
    int progress_ = 0;
    bool powerOff_ = false;
    bool closing_ = false;  // a close was accepted: no stage starts any more

    // Set only by the abort; read by the workers.
    std::atomic<bool> AbortFlag{false};

    // The command slots, written right before a worker is created.
    Command CmdLine;
    Command CmdMuxVideo;
    Command CmdMuxTags;

    std::vector<std::string> debugLog_;
    // The modes worked so far, in order.
    std::vector<ModeFinishedEvent> made_;
    std::vector<std::string> modeWarnings_;  // of the current mode, from its tools
    std::vector<ModeFinishedEvent> failed_;
    std::vector<std::string> created_;
    // The current mode's MP4 from the muxer's start until it is delivered under its name.
    std::unique_ptr<AtomicFile> muxOut_;

    // The one worker the stages see, and the serial its notifications carry (0: none).
    std::unique_ptr<Worker> worker_;
    int liveSerial_ = 0;
    int lastSerial_ = 0;

    // The background audio run of the current mode's last video pass, before the audio stage
    // takes it over as worker_; the serial of its notifications, and its end once it has ended.
    std::unique_ptr<Worker> earlyAudio_;
    int earlySerial_ = 0;
    bool earlyDone_ = false;
    StageOutcome earlyOutcome_;
    // The flag the audio run polls, also once the stage has taken it over: set by the abort
    // and when the run is given up.
    std::atomic<bool> audioAbort_{false};
};

}  // namespace tv
