#include "cli/StageReport.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>

#include "job/Commands.h"
#include "job/Sequencer.h"
#include "workers/JobRunner.h"

namespace tv::cli {

namespace {

const char* KindName(StageKind k) {
    switch (k) {
        case StageKind::Video:
            return "video";
        case StageKind::Audio:
            return "audio";
        case StageKind::Mux:
            return "mux";
        case StageKind::None:
            break;
    }
    return "";
}

int TerminalColumns(FILE* out) {
    winsize ws{};
    if (::ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

}  // namespace

std::string StageInfo::Describe(const WorkModes& wm) const {
    std::string s = wm[mode].ModeName + " " + KindName(kind);
    if (kind == StageKind::Video && passCount > 1)
        s += " pass " + std::to_string(pass) + "/" + std::to_string(passCount);
    return s;
}

std::string FormatDuration(double seconds) {
    long s = seconds < 0 ? 0 : std::lround(seconds);
    const long h = s / 3600;
    const long m = s / 60 % 60;
    s %= 60;
    char buf[32];
    if (h > 0)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", h, m, s);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", m, s);
    return buf;
}

double EstimateRemaining(double elapsedSeconds, int percent) {
    if (percent <= 0 || percent >= 100 || elapsedSeconds < 1)
        return percent >= 100 ? 0 : -1;
    return elapsedSeconds * (100 - percent) / percent;
}

StageReport::StageReport(JobRunner* runner, const UiTexts& texts, std::string sourceLabel,
                         bool live, FILE* out)
    : runner_(runner), texts_(texts), source_(std::move(sourceLabel)), live_(live), out_(out) {
    connect(runner_, &JobRunner::statusChanged, this, &StageReport::OnStatus);
    connect(runner_, &JobRunner::progressChanged, this, &StageReport::OnProgress);
    refresh_.setInterval(1000);
    connect(&refresh_, &QTimer::timeout, this, [this] { Draw(); });
}

void StageReport::OnStatus(const QString& text) {
    // Every launcher and the end of the job set the status: the stage on show has ended. A
    // failure added since it began means it failed.
    const int failures = static_cast<int>(runner_->FailureMessages().size());
    const bool failed = failures > failuresSeen_;
    failuresSeen_ = failures;
    EndStage(failed ? "failed" : "done");

    // Which launcher spoke: its status text tells, taken before the video launcher lowers the
    // pass count.
    const WorkModes& wm = runner_->Modes();
    const int mode = runner_->CurMode();
    const std::string s = text.toStdString();
    StageInfo next;
    if (mode >= kPreview && mode <= kDeluxe) {
        next.mode = mode;
        if (s == VideoStatusText(texts_, wm, mode)) {
            next.kind = StageKind::Video;
            next.pass = NextPassNumber(wm, mode);
            next.passCount = IsTwoPass(mode, wm[mode]) ? 2 : 1;
        } else if (s == AudioStatusText(texts_, wm, mode)) {
            next.kind = StageKind::Audio;
        } else if (s == MuxStatusText(texts_, wm, mode)) {
            next.kind = StageKind::Mux;
        }
    }
    if (next.kind == StageKind::None)
        return;
    stage_ = next;
    percent_ = 0;
    lastPlainDecile_ = 0;
    clock_.start();
    if (live_) {
        refresh_.start();
        Draw();
    }
}

void StageReport::OnProgress(int position) {
    if (stage_.kind == StageKind::None)
        return;
    percent_ = position;
    if (live_) {
        Draw();
    } else if (stage_.kind == StageKind::Video && position / 10 > lastPlainDecile_ &&
               position < 100) {
        lastPlainDecile_ = position / 10;
        std::fprintf(out_, "%s\n", Line().c_str());
        std::fflush(out_);
    }
}

std::string StageReport::Line() const {
    const double elapsed = clock_.elapsed() / 1000.0;
    std::string line = source_ + "  " + stage_.Describe(runner_->Modes());
    if (stage_.kind == StageKind::Video) {
        char pct[16];
        std::snprintf(pct, sizeof pct, "  %3d%%", percent_);
        line += pct;
        const double eta = EstimateRemaining(elapsed, percent_);
        line += "  ETA " + (eta < 0 ? std::string("-:--") : FormatDuration(eta));
    } else {
        line += "  " + FormatDuration(elapsed);
    }
    return line;
}

void StageReport::Draw() {
    if (!live_ || stage_.kind == StageKind::None)
        return;
    std::string line = Line();
    const size_t cols = static_cast<size_t>(TerminalColumns(out_));
    if (line.size() >= cols)
        line.resize(cols - 1);
    std::fprintf(out_, "\r%s\x1b[K", line.c_str());
    std::fflush(out_);
}

void StageReport::EndStage(const char* how) {
    if (stage_.kind == StageKind::None)
        return;
    refresh_.stop();
    const std::string line = source_ + "  " + stage_.Describe(runner_->Modes()) + "  " + how +
                             " in " + FormatDuration(clock_.elapsed() / 1000.0);
    if (live_)
        std::fprintf(out_, "\r%s\x1b[K\n", line.c_str());
    else
        std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
    stage_ = StageInfo();
}

void StageReport::Close(const char* how) {
    const int failures = static_cast<int>(runner_->FailureMessages().size());
    EndStage(failures > failuresSeen_ ? "failed" : how);
    failuresSeen_ = failures;
}

}  // namespace tv::cli
