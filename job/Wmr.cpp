/*
 * Turns the per-mode settings into everything the job's stages need and writes it into the shared
 * WorkModes array. SetDefaults seeds the records, and SetPassesFromTicks and CheckJobInputs serve
 * job start. FillWM then writes each mode's script lines, x264 and AAC options, output path and
 * pass count. Bitrates come from integer arithmetic with half-to-even rounding, output names from
 * probing the file system for a free name, and the frame rate from a locale-independent parse.
 * Every rejection is a JobError whose text names the setting or path at fault.
 */
#include "job/Wmr.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "job/ModeLimits.h"

namespace tv {

namespace {

// These tables are indexed by ModeIndex, with index 0 empty. Deluxe's keys are empty because only
// preview and standard are range-checked.
const char* const kModeWord[4] = {"", "preview", "standard", "deluxe"};
const char* const kSizeRateKey[4] = {"", "PL", "SL", ""};
const char* const kBalanceKey[4] = {"", "PB", "SB", ""};
const char* const kResIndexKey[4] = {"", "PR", "SR", ""};

// Rounds num / den (den > 0) to the nearest integer, an exact half to the even neighbour.
long RoundDivHalfEven(long num, long den) {
    long q = num / den;
    long r = num % den;
    if (r < 0) {  // floor division
        q -= 1;
        r += den;
    }
    // C++ division truncates toward zero, so a negative remainder is first moved into 0..den-1 by
    // stepping q down. Then 8192/600 gives q 13, r 392, and 784 > 600 rounds up to 14. For
    // 900/600, q is 1 and 2r equals den, so the odd q goes up to 2.
    if (2 * r > den || (2 * r == den && (q % 2 != 0)))
        q += 1;
    return q;
}

// Bitrates are written as x264 and our AAC encoder read them; a value below zero (only from
// settings the dialog cannot produce) comes out as its unsigned 32-bit form.
std::string BitrateText(long v) {
    return std::to_string(static_cast<uint32_t>(v));
}

const std::string& ListItem(const std::vector<std::string>& list, int index) {
    // Both ends are checked before indexing, which gives the exact message that FillWM's contract
    // promises.
    if (index < 0 || static_cast<size_t>(index) >= list.size())
        throw JobError("List index out of bounds (" + std::to_string(index) + ")");
    return list[static_cast<size_t>(index)];
}

std::vector<std::string> ScriptHead(const std::string& source, const std::string& frameRateText) {
    // Every mode's script opens with these three lines. The source path goes between double
    // quotes, which is why CheckJobInputs refuses quotes and control characters in it.
    return {"v = AviSource(\"" + source + "\")", "v = v.AssumeFPS(" + frameRateText + ")", "v"};
}

bool IsControl(unsigned char c) {
    // Bytes 0..31 and DEL count as control. Bytes from 0x80 up, as in UTF-8 names, do not.
    return c < 0x20 || c == 0x7F;
}

// The path as a message can show it: control characters written as escapes.
std::string VisiblePath(const std::string& path) {
    std::string out;
    for (unsigned char c : path) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (IsControl(c)) {
            char buf[8];
            // Other control bytes become \xHH with two upper-case hex digits, so byte 1 becomes
            // \x01. The buffer holds those 4 characters and the terminator.
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void CheckRange(int modeIndex, const char* what, const char* key, int value, int lo, int hi) {
    // The range is inclusive. The message names the mode, the setting, its settings-file key, the
    // value and the limits taken from LimitsOf.
    if (value >= lo && value <= hi)
        return;
    throw JobError(std::string("Invalid ") + kModeWord[modeIndex] + " setting: " + what + " " +
                   key + "=" + std::to_string(value) + " lies outside " + std::to_string(lo) +
                   ".." + std::to_string(hi) + ". Open the " + kModeWord[modeIndex] +
                   " settings, check them and accept them");
}

// The size rate and the balance within the mode's limits.
void CheckSettingRanges(int modeIndex, const WMR& m) {
    const ModeLimits& l = LimitsOf(modeIndex);
    CheckRange(modeIndex, "size rate", kSizeRateKey[modeIndex], m.SizeRate, l.SizeRateMin,
               l.SizeRateMax);
    CheckRange(modeIndex, "balance", kBalanceKey[modeIndex], m.Balance, l.BalanceMin, l.BalanceMax);
}

void CheckResIndex(int modeIndex, const WMR& m) {
    const int count = static_cast<int>(m.ResList.size());
    // ResIndex is uint8_t, so only the upper bound is tested. An empty ResList refuses every
    // index.
    if (m.ResIndex < count)
        return;
    throw JobError(std::string("Invalid ") + kModeWord[modeIndex] + " setting: width index " +
                   kResIndexKey[modeIndex] + "=" + std::to_string(m.ResIndex) +
                   " selects no width (0.." + std::to_string(count - 1) + "). Open the " +
                   kModeWord[modeIndex] + " settings, choose a width and accept them");
}

bool PathExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal number with "." as separator: optional spaces, sign, digits with at most one
// ".", an optional exponent, optional spaces. Returns false for anything else.
bool ParseDecimal(const std::string& text, double* out) {
    std::string_view s(text);
    // Only the space character is trimmed, not tabs or other whitespace.
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        // The sign is consumed here and applied again at the end, so "-23.976" parses as 23.976
        // and is then negated.
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    size_t i = 0;
    size_t digits = 0;
    while (i < s.size() && IsDigit(s[i]))
        ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && IsDigit(s[i]))
            ++i, ++digits;
    }
    // Digits on both sides of the point count together, so "5.", ".5" and "5" pass, but "." alone
    // fails.
    if (digits == 0)
        return false;
    // An exponent needs at least one digit: "1e5" and "1E-2" pass, while "1e" and "1e+" fail.
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        size_t expDigits = 0;
        while (i < s.size() && IsDigit(s[i]))
            ++i, ++expDigits;
        if (expDigits == 0)
            return false;
    }
    // Anything left over rejects the whole text. For example, "23,976" stops at the comma.
    if (i != s.size())
        return false;
    // from_chars reads the C locale's form whatever the process locale is; it takes no "+".
    std::string body(s);
    if (!body.empty() && body[0] == '+')
        body.erase(0, 1);
    double v = 0;
    auto res = std::from_chars(body.data(), body.data() + body.size(), v);
    // from_chars can still fail, as with result_out_of_range for "1e999", and that returns false
    // just like a syntax error.
    if (res.ec != std::errc() || res.ptr != body.data() + body.size())
        return false;
    *out = negative ? -v : v;
    return true;
}

}  // namespace

void SetDefaults(WorkModes& wm) {
    // Every record, deluxe and the unused index 0 included, first gets WMR's member defaults, so
    // all Passes, scripts and names start empty or zero.
    for (WMR& m : wm)
        m = WMR();
    for (int mode : {kPreview, kStandard}) {
        const ModeLimits& l = LimitsOf(mode);
        WMR& m = wm[mode];
        m.ResList = WidthList(l);
        // The limits' defaults are narrowed to uint8_t. Only preview and standard get widths, size
        // rate and balance here.
        m.SizeRate = static_cast<uint8_t>(l.SizeRateDefault);
        m.Balance = static_cast<uint8_t>(l.BalanceDefault);
        m.ResIndex = static_cast<uint8_t>(l.WidthIndexDefault);
        m.ResizeOn = l.ResizeOnDefault ? 1 : 0;
        m.CrfOn = 0;
    }
    wm[kPreview].Suffix = "_preview";
    wm[kStandard].Suffix = "_standard";
    wm[kDeluxe].Suffix = "_deluxe";
}

Bitrates PreviewBitrates(int sizeRate, int balance) {
    Bitrates b;
    // sizeRate / 10 * 1024 * 8 / 60, kept as an exact fraction.
    b.Total = RoundDivHalfEven(static_cast<long>(sizeRate) * 8192, 600);
    // Example: sizeRate 75 and balance 3 give a total of 614400/600 = 1024, audio 50 and video
    // 1024-50-15 = 959.
    b.Audio = static_cast<long>(balance) * 5 + 35;
    b.Video = b.Total - b.Audio - 15;
    return b;
}

Bitrates StandardBitrates(int sizeRate, int balance) {
    Bitrates b;
    // Example: sizeRate 10 and balance 2 give 81920/60 = 1365 remainder 20, which rounds down to
    // 1365, then audio 110 and video 1255.
    b.Total = RoundDivHalfEven(static_cast<long>(sizeRate) * 8192, 60);
    b.Audio = static_cast<long>(balance) * 20 + 70;
    b.Video = b.Total - b.Audio;
    return b;
}

long RoundHalfEven(double v) {
    const double f = std::floor(v);
    const double d = v - f;
    long r = static_cast<long>(f);
    // Flooring first makes negatives follow the same rule. For -2.5, the floor is -3 with d 0.5,
    // and -3 is odd, so the result is -2. 2.5 gives 2, 3.5 gives 4 and 23.976 gives 24.
    if (d > 0.5 || (d == 0.5 && (r % 2 != 0)))
        r += 1;
    return r;
}

void SetPassesFromTicks(WorkModes& wm, const ModeTicks& ticks) {
    // Ticked preview and standard start at two passes and deluxe at one, and every unticked mode
    // gets 0. FillWM later lowers a CRF standard run to one pass.
    wm[kPreview].Passes = ticks.Prev ? 2 : 0;
    wm[kStandard].Passes = ticks.Std ? 2 : 0;
    wm[kDeluxe].Passes = ticks.DX ? 1 : 0;
}

void CheckJobInputs(const WorkModes& wm, const ModeTicks& ticks, const std::string& source) {
    // The path is checked byte by byte, so UTF-8 names pass. The message shows the path with the
    // refused bytes escaped by VisiblePath.
    for (unsigned char c : source) {
        if (c == '"' || IsControl(c)) {
            throw JobError(
                "The source path cannot be used: it holds a double quote, a line break or "
                "another control character, which a script or a command cannot carry. Rename "
                "the file or its folder and choose it again:\n" +
                VisiblePath(source));
        }
    }
    const WMR& prev = wm[kPreview];
    // Size rate and balance are checked only for a ticked mode.
    if (ticks.Prev)
        CheckSettingRanges(kPreview, prev);
    // FillWM reads the preview width only when resizing, the standard width always.
    if (prev.ResizeOn)
        CheckResIndex(kPreview, prev);
    const WMR& stdm = wm[kStandard];
    // A CRF standard run uses fixed quality options and no bitrate, so its size rate and balance
    // go unchecked.
    if (ticks.Std && !stdm.CrfOn)
        CheckSettingRanges(kStandard, stdm);
    CheckResIndex(kStandard, stdm);
}

void FillWM(WorkModes& wm, const ModeTicks& ticks, const std::string& source,
            const std::string& frameRateText) {
    // Preview.
    {
        WMR& m = wm[kPreview];
        // Passes is only ever raised here, never lowered. All three records get a script, options
        // and output path whether ticked or not.
        if (ticks.Prev)
            m.Passes = 2;
        m.Suffix = "_preview";
        m.OutFile = IncName(source, m.Suffix);
        std::vector<std::string> s = ScriptHead(source, frameRateText);
        s.push_back(m.ResizeOn ? "NewW=" + ListItem(m.ResList, m.ResIndex) : "NewW=Width");
        s.push_back("NewW=(NewW>v.Width)?v.Width:NewW");
        s.push_back("NewH=NewW*v.Height/v.Width");
        s.push_back("CW=(NewW%4)");
        s.push_back("CH=(NewH%2)");
        // The script caps the width at the source's and derives the height in integer arithmetic.
        // It then trims the width to a multiple of 4 and the height to an even number. A 1280x534
        // source at width 640 gives NewH 267, CH 1, and a resize to 640x266.
        s.push_back("v.Spline64Resize(NewW-CW,NewH-CH)");
        m.Script = std::move(s);
        const Bitrates b = PreviewBitrates(m.SizeRate, m.Balance);
        m.X264Opts = kBitrateOptsPrefix + BitrateText(b.Video);
        // The AAC option takes kbit/s times 1024, so audio 50 gives "-br 51200".
        m.AacOpts = kBitrateAacPrefix + BitrateText(b.Audio * 1024);
    }
    // Standard.
    {
        WMR& m = wm[kStandard];
        m.Suffix = "_standard";
        m.OutFile = IncName(source, m.Suffix);
        std::vector<std::string> s = ScriptHead(source, frameRateText);
        if (m.ResizeOn) {
            const std::string& w = ListItem(m.ResList, m.ResIndex);
            // Trace for a 1920x1080 source with 848 chosen: NewW is 853 and NewH is 853*1080/1920
            // = 479. The next lines turn these into 852 and 480. The resize keeps 852x480 because
            // CW and CH are 0, and the crop below then leaves 848x480.
            s.push_back(w == "848" ? "NewW=853" : "NewW=" + w);
        } else {
            s.push_back("NewW=Width");
        }
        s.push_back("NewW=(NewW>v.Width)?v.Width:NewW");
        s.push_back("NewH=NewW*v.Height/v.Width");
        s.push_back("NewW=(NewW==853)?852:NewW");
        s.push_back("NewH=(NewH==479)?480:NewH");
        s.push_back("CW=(NewW%4)");
        s.push_back("CH=(NewH%2)");
        s.push_back("g = v.Spline64Resize(NewW-CW,NewH-CH)");
        s.push_back("g");
        // This test is keyed on the chosen list entry, not on the script's width. The added line
        // trims 2 pixels from each side only when the resized clip is wider than 848; otherwise it
        // returns last unchanged.
        if (ListItem(m.ResList, m.ResIndex) == "848")
            s.push_back("(g.Width>848)?g.Crop(2,0,-2,0):last");
        m.Script = std::move(s);
        // CRF replaces the bitrate options with the fixed quality ones, so SizeRate and Balance
        // are not read.
        if (m.CrfOn) {
            if (ticks.Std)
                m.Passes = 1;
            m.X264Opts = kCrfOpts;
            m.AacOpts = kCrfAacOpts;
        } else {
            if (ticks.Std)
                m.Passes = 2;
            const Bitrates b = StandardBitrates(m.SizeRate, m.Balance);
            m.X264Opts = kBitrateOptsPrefix + BitrateText(b.Video);
            m.AacOpts = kBitrateAacPrefix + BitrateText(b.Audio * 1024);
        }
    }
    // Deluxe.
    {
        WMR& m = wm[kDeluxe];
        if (ticks.DX)
            m.Passes = 1;
        m.Suffix = "_deluxe";
        m.OutFile = IncName(source, m.Suffix);
        std::vector<std::string> s = ScriptHead(source, frameRateText);
        // Deluxe never resizes. It crops the right and bottom edges to a width that is a multiple
        // of 4 and an even height, so 1918x1081 becomes 1916x1080.
        s.push_back("CW=(v.Width%4)");
        s.push_back("CH=(v.Height%2)");
        s.push_back("v.Crop(0,0,-CW,-CH)");
        m.Script = std::move(s);
        m.X264Opts = kCrfOpts;
        m.AacOpts = kCrfAacOpts;
    }
}

std::string IncName(const std::string& source, const std::string& suffix) {
    // The last 4 characters are cut by length, with no check for a dot. A path of 4 characters or
    // fewer gives an empty base.
    const std::string base = source.size() > 4 ? source.substr(0, source.size() - 4) : "";
    std::string path = base + suffix + ".mp4";
    // Any entry of that name counts as taken, a folder or a dangling link included.
    for (long n = 1; PathExists(path); ++n)
        path = base + std::to_string(n) + suffix + ".mp4";
    return path;
}

uint8_t ParseFrameRate(const std::string& text) {
    double v = 0;
    if (!ParseDecimal(text, &v))
        throw JobError("'" + text + "' is not a valid floating point value");
    // Non-finite values and magnitudes of 9e15 or more are refused before the conversion to long.
    if (!std::isfinite(v) || std::fabs(v) >= 9.0e15)
        throw JobError("Invalid floating point operation");
    const long r = RoundHalfEven(v);
    // Only the low byte of the rounded value is kept: "29.97" gives 30, 256 gives 0, and -1 gives
    // 255 by unsigned wrap-around.
    return static_cast<uint8_t>(static_cast<unsigned long>(r) & 0xFFu);
}

}  // namespace tv
