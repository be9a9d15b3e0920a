#pragma once

#include <span>
#include <string>
#include <vector>

#include "job/Wmr.h"

namespace tv {

// The ranges and the first-run values of one editable mode's settings (preview and standard).
// Sizes rates are in the record's unit: tenths of MB per minute for preview, MB per minute for
// standard (SizeRateScale says which).
struct ModeLimits {
    int SizeRateMin;
    int SizeRateMax;
    int SizeRateDefault;
    int SizeRateScale;  // record units per MB per minute: 10 (tenths) or 1
    int BalanceMin;
    int BalanceMax;
    int BalanceDefault;
    std::span<const char* const> Widths;  // the widths the settings dialog offers
    int WidthIndexDefault;                // zero-based index into Widths
    bool ResizeOnDefault;                 // the first-run value of ResizeOn
    bool ResizeOnReset;                   // what the dialog's Defaults button sets
};

inline constexpr const char* kPreviewWidths[] = {"320", "480"};
inline constexpr const char* kStandardWidths[] = {"640", "768", "848", "1024"};

inline constexpr ModeLimits kPreviewLimits{
    .SizeRateMin = 10,
    .SizeRateMax = 50,
    .SizeRateDefault = 40,
    .SizeRateScale = 10,
    .BalanceMin = 1,
    .BalanceMax = 5,
    .BalanceDefault = 3,
    .Widths = kPreviewWidths,
    .WidthIndexDefault = 1,
    .ResizeOnDefault = true,
    .ResizeOnReset = true,
};

inline constexpr ModeLimits kStandardLimits{
    .SizeRateMin = 5,
    .SizeRateMax = 50,
    .SizeRateDefault = 15,
    .SizeRateScale = 1,
    .BalanceMin = 1,
    .BalanceMax = 5,
    .BalanceDefault = 3,
    .Widths = kStandardWidths,
    .WidthIndexDefault = 1,
    .ResizeOnDefault = true,
    .ResizeOnReset = false,
};

// The limits of kPreview or kStandard (any other mode reads as preview: only these two have
// settings).
constexpr const ModeLimits& LimitsOf(int mode) {
    return mode == kStandard ? kStandardLimits : kPreviewLimits;
}

// The mode's widths as the record's width list.
std::vector<std::string> WidthList(const ModeLimits& limits);

// "320 or 480", "640, 768, 848 or 1024": a list of widths as a sentence shows it.
std::string JoinedWidths(const std::vector<std::string>& widths);

// A size rate in the record's unit as MB per minute: "4.0" for preview's 40, "15" for
// standard's 15.
std::string SizeRateText(const ModeLimits& limits, int sizeRate);

}  // namespace tv
