#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <cstdio>
#include <string>

#include "workers/JobEvents.h"

namespace tv {
class JobRunner;
}

namespace tv::cli {

enum class StageKind { None, Video, Audio, Mux };

// One stage of a job as the report shows it.
struct StageInfo {
    StageKind kind = StageKind::None;
    std::string modeName;
    int pass = 0;                  // 1 or 2 for a two-pass video run, 0 otherwise
    int passCount = 0;             // 2 for a two-pass video run
    std::string Describe() const;  // "preview video pass 1/2", "deluxe audio"
};

// Text as it may go to a terminal: control characters (C0, DEL, and C1 as UTF-8) are written as
// \xHH, so that a file name cannot move the cursor, recolour or retitle the terminal. Applying
// it again changes nothing.
std::string Printable(const std::string& text);

// Formats seconds as "0:07", "1:02:03".
std::string FormatDuration(double seconds);
// Estimated seconds left from the time a stage has taken so far and its percentage; negative
// when nothing can be told yet.
double EstimateRemaining(double elapsedSeconds, int percent);

// Follows a JobRunner's events and prints its stages: on a terminal one live line per stage,
// rewritten in place (source, mode, stage, pass, percent, ETA); otherwise plain lines, one when a
// stage ends and, for video, one every 10%.
class StageReport : public QObject {
  public:
    StageReport(JobRunner* runner, std::string sourceLabel, bool live, FILE* out);

    // Ends the stage on show (the job finished or was stopped).
    void Close(const char* how);

  private:
    void OnStageStarted(const StageStartedEvent& e);
    void OnProgress(int position);
    void OnModeFinished(const ModeFinishedEvent& e);
    void EndStage(const char* how);
    void Draw();
    std::string Line() const;

    std::string source_;
    bool live_;
    FILE* out_;
    StageInfo stage_;
    int percent_ = 0;
    int lastPlainDecile_ = 0;
    QElapsedTimer clock_;
    QTimer refresh_;
};

}  // namespace tv::cli
