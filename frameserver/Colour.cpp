/*
 * Maps H.273 code points to the names x264 takes for its colour options, and back, through three
 * tables indexed by code point. It also turns a ColourDescription into text for messages: Describe
 * looks up each part's x264 name, then Readable swaps some of those names for familiar ones.
 * GuessMatrix and IsHdrTransfer are plain rules on their arguments.
 */
#include "frameserver/Colour.h"

#include <array>

namespace tv::fs {

namespace {

// Names indexed by code point; "" where x264 has no name.
constexpr std::array<const char*, 15> kMatrix = {"GBR",
                                                 "bt709",
                                                 "",
                                                 "",
                                                 "fcc",
                                                 "bt470bg",
                                                 "smpte170m",
                                                 "smpte240m",
                                                 "YCgCo",
                                                 "bt2020nc",
                                                 "bt2020c",
                                                 "smpte2085",
                                                 "chroma-derived-nc",
                                                 "chroma-derived-c",
                                                 "ICtCp"};
constexpr std::array<const char*, 13> kPrimaries = {
    "",          "bt709", "",       "",         "bt470m",   "bt470bg", "smpte170m",
    "smpte240m", "film",  "bt2020", "smpte428", "smpte431", "smpte432"};
constexpr std::array<const char*, 19> kTransfer = {
    "",          "bt709",     "",          "",         "bt470m",       "bt470bg", "smpte170m",
    "smpte240m", "linear",    "log100",    "log316",   "iec61966-2-4", "bt1361e", "iec61966-2-1",
    "bt2020-10", "bt2020-12", "smpte2084", "smpte428", "arib-std-b67"};

// Negative codes and codes past the table give "", the same as a gap in the table, so callers
// cannot tell the two apart.
template <size_t N>
std::string Name(const std::array<const char*, N>& names, int code) {
    return code >= 0 && static_cast<size_t>(code) < N ? names[code] : "";
}

// "undef" is checked first because it has no table entry. Empty entries are skipped, so an empty
// name gives -1 rather than the index of a gap. Matching is exact: "bt470bg" gives 5 in kMatrix,
// but "BT.709" gives -1.
template <size_t N>
int Code(const std::array<const char*, N>& names, const std::string& name) {
    if (name == "undef")
        return 2;
    for (size_t i = 0; i < N; ++i)
        if (*names[i] && name == names[i])
            return static_cast<int>(i);
    return -1;
}

// A code with no x264 name reads as "code N"; matrix 20, for example, gives "code 20". Names that
// kNice does not list pass through as x264 spells them.
std::string Readable(const std::string& x264Name, int code) {
    if (x264Name.empty())
        return "code " + std::to_string(code);
    static const std::pair<const char*, const char*> kNice[] = {
        {"bt709", "BT.709"},
        {"bt470bg", "BT.601 (625 lines)"},
        {"smpte170m", "BT.601 (525 lines)"},
        {"bt2020nc", "BT.2020"},
        {"bt2020c", "BT.2020 constant luminance"},
        {"bt2020", "BT.2020"},
        {"smpte2084", "PQ (SMPTE 2084)"},
        {"arib-std-b67", "HLG (ARIB STD-B67)"},
        {"iec61966-2-1", "sRGB"}};
    for (const auto& [from, to] : kNice)
        if (x264Name == from)
            return to;
    return x264Name;
}

}  // namespace

std::string X264MatrixName(int code) {
    return Name(kMatrix, code);
}
std::string X264PrimariesName(int code) {
    return Name(kPrimaries, code);
}
std::string X264TransferName(int code) {
    return Name(kTransfer, code);
}
int X264MatrixCode(const std::string& name) {
    return Code(kMatrix, name);
}
int X264PrimariesCode(const std::string& name) {
    return Code(kPrimaries, name);
}
int X264TransferCode(const std::string& name) {
    return Code(kTransfer, name);
}

// For example, 1280x720 and 1024x768 give 1 (BT.709), while 720x576 and 720x480 give 6 (SMPTE
// 170M).
int GuessMatrix(int width, int height) {
    return width >= 1280 || height > 576 ? 1 : 6;
}

bool IsHdrTransfer(int code) {
    return code == 16 || code == 18;
}

// Parts with code 2 are left out. Matrix 9, primaries 9 and transfer 16 give "BT.2020 matrix,
// BT.2020 primaries, PQ (SMPTE 2084) transfer".
std::string Describe(const ColourDescription& d) {
    std::string out;
    auto add = [&](int code, const std::string& name, const char* what) {
        if (code == 2)
            return;
        if (!out.empty())
            out += ", ";
        out += Readable(name, code) + " " + what;
    };
    add(d.matrix, X264MatrixName(d.matrix), "matrix");
    add(d.primaries, X264PrimariesName(d.primaries), "primaries");
    add(d.transfer, X264TransferName(d.transfer), "transfer");
    return out.empty() ? "no colour description" : out;
}

}  // namespace tv::fs
