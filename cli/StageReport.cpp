/*
 * Prints a job's stages from a JobRunner's signals. Each stageStarted first ends the stage on show
 * as done, then starts the new one with a fresh clock; progress either redraws the live line,
 * which the refresh timer also redraws each second, or prints a plain line at each new tenth of a
 * video stage. modeFinished and Close end the stage as done or failed. A kind of None means
 * nothing is on show, and every method then prints nothing.
 */
#include "cli/StageReport.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>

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

// Falls back to 80 columns when the output is not a terminal or reports no width.
int TerminalColumns(FILE* out) {
    winsize ws{};
    if (::ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

}  // namespace

// C1 controls are matched only in their UTF-8 form, 0xC2 followed by 0x80 to 0x9F, and both bytes
// become \xHH, e.g. \xC2\x9B. Every other byte, invalid UTF-8 included, passes unchanged.
std::string Printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    auto hex = [&out](unsigned char c) {
        static const char digits[] = "0123456789ABCDEF";
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 15];
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (c < 0x20 || c == 0x7f) {
            hex(c);
        } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {  // U+0080..U+009F
            hex(c);
            hex(next);
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string StageInfo::Describe() const {
    std::string s = modeName + " " + KindName(kind);
    // The pass is shown only for a video stage with more than one pass.
    if (kind == StageKind::Video && passCount > 1)
        s += " pass " + std::to_string(pass) + "/" + std::to_string(passCount);
    return s;
}

// Trace: 3723.4 s rounds to 3723, giving h 1, m 2, s 3, so "1:02:03"; 7 s gives "0:07"; a negative
// value gives "0:00".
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

// Trace: 30 s at 25% gives 30 * 75 / 25 = 90 s left. Under one second or at 0% gives -1, shown as
// "-:--"; 100% or more gives 0.
double EstimateRemaining(double elapsedSeconds, int percent) {
    if (percent <= 0 || percent >= 100 || elapsedSeconds < 1)
        return percent >= 100 ? 0 : -1;
    return elapsedSeconds * (100 - percent) / percent;
}

StageReport::StageReport(JobRunner* runner, std::string sourceLabel, bool live, FILE* out)
    : source_(std::move(sourceLabel)), live_(live), out_(out) {
    connect(runner, &JobRunner::stageStarted, this, &StageReport::OnStageStarted);
    connect(runner, &JobRunner::progressed, this, &StageReport::OnProgress);
    connect(runner, &JobRunner::modeFinished, this, &StageReport::OnModeFinished);
    refresh_.setInterval(1000);
    connect(&refresh_, &QTimer::timeout, this, [this] { Draw(); });
}

void StageReport::OnStageStarted(const StageStartedEvent& e) {
    // A new stage of the same mode: the one on show has ended well.
    EndStage("done");
    StageInfo next;
    next.modeName = e.modeName;
    next.kind = e.stage == kStageVideo   ? StageKind::Video
                : e.stage == kStageAudio ? StageKind::Audio
                : e.stage == kStageMux   ? StageKind::Mux
                                         : StageKind::None;
    if (e.stage == kStageVideo) {
        next.pass = e.pass;
        next.passCount = e.passCount;
    }
    // An unknown stage leaves nothing on show once the previous stage has ended.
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

void StageReport::OnModeFinished(const ModeFinishedEvent& e) {
    EndStage(e.made ? "done" : "failed");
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
    std::string line = source_ + "  " + stage_.Describe();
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
    // Cut to one column less than the width so that the cursor never wraps and "\r" keeps
    // rewriting the same line.
    if (line.size() >= cols)
        line.resize(cols - 1);
    // Erasing to the end of the line clears what is left of a longer earlier line.
    std::fprintf(out_, "\r%s\x1b[K", line.c_str());
    std::fflush(out_);
}

void StageReport::EndStage(const char* how) {
    if (stage_.kind == StageKind::None)
        return;
    refresh_.stop();
    const std::string line = source_ + "  " + stage_.Describe() + "  " + how + " in " +
                             FormatDuration(clock_.elapsed() / 1000.0);
    if (live_)
        std::fprintf(out_, "\r%s\x1b[K\n", line.c_str());
    else
        std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
    // With the stage reset to None, a later EndStage, such as Close after modeFinished, prints
    // nothing.
    stage_ = StageInfo();
}

void StageReport::Close(const char* how) {
    EndStage(how);
}

}  // namespace tv::cli
