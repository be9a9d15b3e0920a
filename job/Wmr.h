#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tv {

// An error that stops the operation that met it; its text is shown to the user as it stands.
class JobError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Work-mode indices into WorkModes.
enum ModeIndex : int { kPreview = 1, kStandard = 2, kDeluxe = 3 };

// One work mode: what is left to run and everything its stages need.
struct WMR {
    uint8_t Passes = 0;                // x264 runs still to do: 0, 1 or 2
    std::string ModeName;              // localized mode name for status texts
    std::string Suffix;                // "_preview", "_standard" or "_deluxe"
    std::string X264Opts;              // mode-specific x264 options
    std::string AacOpts;               // mode-specific neroAacEnc options
    std::vector<std::string> Script;   // the mode's script lines
    std::string OutFile;               // path of the MP4 to produce
    std::vector<std::string> ResList;  // widths offered by the settings dialog
    uint8_t ResIndex = 0;              // zero-based index into ResList
    uint8_t ResizeOn = 0;              // 1: resize to the chosen width
    uint8_t CrfOn = 0;                 // 1: constant quality ("SD deluxe mode"), standard only
    uint8_t SizeRate = 0;              // preview: tenths of MB per minute; standard: MB per minute
    uint8_t Balance = 0;               // 1..5, shifts bits from video to audio
};

// Index 0 is unused, so that WorkModes[kPreview] .. WorkModes[kDeluxe] read as in the design.
using WorkModes = std::array<WMR, 4>;

// The mode ticks of the window (or of the command line).
struct ModeTicks {
    bool Prev = false;
    bool Std = false;
    bool DX = false;
};

// The first-run values: widths, settings and suffixes; all Passes 0.
void SetDefaults(WorkModes& wm);

// Fixed option texts.
inline constexpr const char* kBitrateOptsPrefix =
    "--ratetol 100.0 --level 4.1 --subme 10 --bitrate ";
inline constexpr const char* kCrfOpts =
    "--merange 24 --bframes 16 --no-fast-pskip --rc-lookahead 60 --subme 11 --crf 17 "
    "--colormatrix bt709 --colorprim bt709 --transfer bt709";
inline constexpr const char* kCrfAacOpts = "-q 0.8";
inline constexpr const char* kBitrateAacPrefix = "-br ";

// Bitrates (kbit/s) a mode's settings give.
struct Bitrates {
    long Total = 0;
    long Audio = 0;
    long Video = 0;
};
// Preview: total = round(SizeRate/10 * 1024 * 8 / 60), audio = Balance*5+35, video =
// total-audio-15.
Bitrates PreviewBitrates(int sizeRate, int balance);
// Standard: total = round(SizeRate * 8192 / 60), audio = Balance*20+70, video = total-audio.
Bitrates StandardBitrates(int sizeRate, int balance);

// Rounds to the nearest integer, an exact half to the even neighbour.
long RoundHalfEven(double v);

// Step 1 of job start: ticked modes get their pass counts; unticked modes are reset to 0,
// so that a failed earlier start can never make an unticked mode run.
void SetPassesFromTicks(WorkModes& wm, const ModeTicks& ticks);

// Refuses what a job cannot be started with, before anything is locked, written or run:
// a source path that a script or batch line cannot carry, and settings of a ticked mode that
// the dialog cannot produce (hand-edited settings file) and that would give no usable bitrate.
// Throws JobError with a message that names the path or the setting.
void CheckJobInputs(const WorkModes& wm, const ModeTicks& ticks, const std::string& source);

// Fills the three records from the ticks, the settings, the source and the probed frame rate.
// Throws JobError("List index out of bounds (N)") for a ResIndex outside ResList where it is read.
void FillWM(WorkModes& wm, const ModeTicks& ticks, const std::string& source,
            const std::string& frameRateText);

// A free output path for suffix: source without its last 4 characters + [n] + suffix + ".mp4".
std::string IncName(const std::string& source, const std::string& suffix);

// The probed frame rate text ("23.976") parsed with "." in any locale, rounded half to even,
// low 8 bits kept. Throws JobError("'TEXT' is not a valid floating point value").
uint8_t ParseFrameRate(const std::string& text);

}  // namespace tv
