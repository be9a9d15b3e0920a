/*
 * Formats a mode's limits for display: the offered widths as a list of strings and as a sentence,
 * and a stored size rate as MB per minute.
 */
#include "job/ModeLimits.h"

namespace tv {

std::vector<std::string> WidthList(const ModeLimits& limits) {
    return std::vector<std::string>(limits.Widths.begin(), limits.Widths.end());
}

std::string JoinedWidths(const std::vector<std::string>& widths) {
    std::string s;
    for (size_t i = 0; i < widths.size(); ++i)
        s += (i ? (i + 1 == widths.size() ? " or " : ", ") : "") + widths[i];
    return s;
}

std::string SizeRateText(const ModeLimits& limits, int sizeRate) {
    if (limits.SizeRateScale == 1)
        return std::to_string(sizeRate);
    // Tenths: one decimal, whatever the locale.
    const int whole = sizeRate / limits.SizeRateScale;
    const int tenth = sizeRate % limits.SizeRateScale;
    return std::to_string(whole) + "." + std::to_string(tenth);
}

}  // namespace tv
