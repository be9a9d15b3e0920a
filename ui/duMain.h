#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/Settings.h"
#include "job/JobSetup.h"
#include "job/Sequencer.h"
#include "job/UiTexts.h"
#include "job/Wmr.h"
#include "platform/ToolPaths.h"

class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace tv {

class JobNotifier;
class JobPresenter;
class JobRunner;
class TForm2;
struct JobFinishedEvent;

// How the main window is started. Empty members take the running program's values.
struct StartupOptions {
    QString exeDir;  // folder of the executable, with or without '/'
    QString exeName = QStringLiteral("Tessavel");
    QStringList args;  // command-line arguments after the program name
    // No other copy runs (the single-instance lock is ours): what a killed copy left in the
    // work folder may go.
    bool soleCopy = true;
    // Replacements for the desktop services (tests): opening a document with the desktop's
    // viewer, and asking the application to end.
    std::function<bool(const QString& path)> openDocument;
    std::function<void()> requestTerminate;
};

// The main window.
class TForm1 : public QWidget {
  public:
    explicit TForm1(const StartupOptions& options = StartupOptions(), QWidget* parent = nullptr);
    ~TForm1() override;

    // The settings dialog, created after the main window.
    void SetSettingsDialog(TForm2* dialog) { form2_ = dialog; }
    TForm2* SettingsDialog() const { return form2_; }

    // Window events.
    void StartBtnClick();
    void BrowseVideoClick();
    void SetPrevClick();
    void SetStdClick();
    void FormKeyDown(int key);
    // Handles a drop of URLs (from a file manager): the first one only.
    void DropUrls(const QList<QUrl>& urls);

    void Internat(bool russian);
    static QString GetVer();
    bool CheckAVS();
    void DisplayHelp();
    void PowerOff();
    void DisableControls();
    // The close query: true when the window may close. While a job runs it asks TxtHaltQuit
    // (Yes/No) beside the window; Yes halts the job, No refuses the close.
    bool FormCloseQuery();
    QString GetNearestDir() const;
    // Where a box that stands over the window goes: the window's outer left + dx, top + 130.
    QPoint BoxPosition(int dx) const;

    // The current source ("" when there is none) and the rule that shows it.
    QString Source() const { return source_; }
    void SetSource(const QString& path);

    // The sequencer's entry point, called once a job is prepared: the job runner takes its own
    // copy of the job and drives it; the window shows what it reports.
    void ModeSelector(JobSetup setup);
    JobRunner& Runner() { return *runner_; }
    // Words the runner's events for the status line, the progress bar and the titles.
    JobPresenter& Presenter() { return *presenter_; }
    // The job runner's state: what the Start button means.
    uint8_t AppState() const;

    // Runs the file-open dialog; returns the chosen file or "" when cancelled. Replaceable.
    std::function<QString(const QString& dir, const QString& filter)> runOpenDialog;

    // Window state.
    WorkModes WM;
    ModeTicks Ticks;  // the ticks of the last job start
    std::string FrameRateText;
    uint8_t FrameRate = 0;
    bool DebugMode = false;
    bool TerminateRequested = false;

    ToolPaths Paths;
    QString ExeDir;
    QString FullVersion;
    QString ShortVersion;
    QString BaseCaption;
    QString LastDir;
    bool RussianUI = false;
    UiTexts Texts;
    QString OpenVideoFilter;  // the file-open dialog's filter in the Windows notation
    std::unique_ptr<SettingsFile> Ini;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void CreateControls();
    // Sets the Russian (design) or the English column of the window's own texts.
    void ApplyControlTexts(bool russian);
    void LoadSettingsFile();
    void StartJob();
    void ConnectRunner();
    void JobFinished(const JobFinishedEvent& e);
    void ShowFailures(const QStringList& messages);
    void OpenModeSettings(int mode);
    ModeTicks CurrentTicks() const;

    // Controls, each with its member name as object name (QObject::objectName).
    QGroupBox* GroupBox1 = nullptr;
    QPushButton* OpenVideoBtn = nullptr;
    QLineEdit* EditVideo = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QLabel* Label5 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QLabel* Label6 = nullptr;
    QLineEdit* Edit2 = nullptr;
    QGroupBox* GroupBox3 = nullptr;
    QFrame* Panel2 = nullptr;
    QCheckBox* ModePrev = nullptr;
    QPushButton* SetPrev = nullptr;
    QFrame* Panel3 = nullptr;
    QCheckBox* ModeDX = nullptr;
    QPushButton* ShowHelp = nullptr;
    QFrame* Panel1 = nullptr;
    QCheckBox* ModeStd = nullptr;
    QPushButton* SetStd = nullptr;
    QCheckBox* CheckBox3 = nullptr;
    QLabel* Label1 = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
    QPushButton* StartBtn = nullptr;

    QString source_;
    TForm2* form2_ = nullptr;
    bool shownOnce_ = false;
    std::function<bool(const QString&)> openDocument_;
    std::function<void()> requestTerminate_;
    std::unique_ptr<JobRunner> runner_;
    std::unique_ptr<JobPresenter> presenter_;
    std::unique_ptr<JobNotifier> notifier_;  // launcher progress and the end's notification
};

// The file named on the command line after the optional first argument "debug" (a path, or a
// file: URL as desktop launchers may pass), or "" when there is none.
QString SourceArgument(const QStringList& args);

// Converts a filter in the Windows notation ("Video (*.avi)|*.avi|Script (*.avs)|*.avs") to
// the one of Qt's file dialog ("Video (*.avi);;Script (*.avs)").
QString QtFileFilter(const QString& windowsFilter);

}  // namespace tv
