/*
 * Tests how per-mode settings become an encoding job: bitrates and encoder options, frame-rate
 * parsing, pass counts from ticked modes, first-run defaults, generated scripts, output naming and
 * input checks. Most tests start from SetDefaults, change single WMR fields, and run FillWM or
 * CheckJobInputs on a fixed source path. Table-driven suites use PrintTo overloads so a failing
 * row names its mode and values. A local TempDir gives the tests that need real files an empty
 * folder that is removed afterwards. The closing tests check that the limits table, the defaults
 * and the job-start check agree, and which file names count as sources.
 */
#include "job/Wmr.h"

#include "job/ModeLimits.h"
#include "job/SourceName.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <filesystem>
#include <fstream>

namespace tv {
namespace {

namespace fs = std::filesystem;

// Creates a unique folder under /tmp and removes it with everything inside when the test ends.
class TempDir {
  public:
    TempDir() {
        char t[] = "/tmp/tvwmrXXXXXX";
        // mkdtemp replaces the six X characters in place, so the array must be writable. The
        // stored path ends in a slash so plain names can be appended.
        path_ = ::mkdtemp(t) ? std::string(t) + "/" : "";
    }
    // The error_code overload keeps removal failures from throwing out of the destructor.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& operator()() const { return path_; }
    // Writes one character so the file exists and is not empty.
    void Touch(const std::string& name) const { std::ofstream(path_ + name) << "x"; }

  private:
    std::string path_;
};

// One row per worked example: the mode, its size rate and balance, the expected total, audio and
// video bitrates, and the option strings FillWM must build from them.
struct BitrateCase {
    int mode;
    int sizeRate;
    int balance;
    long total, audio, video;
    const char* x264Opts;
    const char* aacOpts;
};

// Gives readable parameter names in gtest output instead of raw bytes.
void PrintTo(const BitrateCase& c, std::ostream* os) {
    *os << "mode " << c.mode << " " << c.sizeRate << "/" << c.balance;
}

class WorkedBitrates : public ::testing::TestWithParam<BitrateCase> {};

// Checks the bitrate functions directly and then through FillWM. The video bitrate shows up as
// --bitrate, and the audio one as -br in units of 1024, so 50 gives 51200.
TEST_P(WorkedBitrates, GiveTheDocumentedFiguresAndOptions) {
    const BitrateCase& c = GetParam();
    const Bitrates b = c.mode == kPreview ? PreviewBitrates(c.sizeRate, c.balance)
                                          : StandardBitrates(c.sizeRate, c.balance);
    EXPECT_EQ(b.Total, c.total);
    EXPECT_EQ(b.Audio, c.audio);
    EXPECT_EQ(b.Video, c.video);

    TempDir dir;
    WorkModes wm;
    SetDefaults(wm);
    wm[c.mode].SizeRate = static_cast<uint8_t>(c.sizeRate);
    wm[c.mode].Balance = static_cast<uint8_t>(c.balance);
    // All three modes are ticked so FillWM builds bitrate options for the mode under test.
    FillWM(wm, ModeTicks{true, true, true}, dir() + "clip.avi", "23.976");
    EXPECT_EQ(wm[c.mode].X264Opts, c.x264Opts);
    EXPECT_EQ(wm[c.mode].AacOpts, c.aacOpts);
}

// Defaults of both modes plus the lowest and highest settings: preview 10/1 and standard 50/5.
INSTANTIATE_TEST_SUITE_P(
    Table, WorkedBitrates,
    ::testing::Values(
        BitrateCase{kPreview, 40, 3, 546, 50, 481,
                    "--ratetol 100.0 --level 4.1 --subme 10 --bitrate 481", "-br 51200"},
        BitrateCase{kStandard, 15, 3, 2048, 130, 1918,
                    "--ratetol 100.0 --level 4.1 --subme 10 --bitrate 1918", "-br 133120"},
        BitrateCase{kPreview, 10, 1, 137, 40, 82,
                    "--ratetol 100.0 --level 4.1 --subme 10 --bitrate 82", "-br 40960"},
        BitrateCase{kStandard, 50, 5, 6827, 170, 6657,
                    "--ratetol 100.0 --level 4.1 --subme 10 --bitrate 6657", "-br 174080"}));

// Ties go to the even integer, with negative values included. Non-ties round to nearest, so
// 0.5000001 gives 1.
TEST(RoundHalfEvenTest, ExactHalvesGoToTheEvenNeighbour) {
    EXPECT_EQ(RoundHalfEven(12.5), 12);
    EXPECT_EQ(RoundHalfEven(13.5), 14);
    EXPECT_EQ(RoundHalfEven(-2.5), -2);
    EXPECT_EQ(RoundHalfEven(-3.5), -4);
    EXPECT_EQ(RoundHalfEven(546.1333), 546);
    EXPECT_EQ(RoundHalfEven(0.5000001), 1);
}

struct FrameRateCase {
    const char* text;
    int rate;
};
void PrintTo(const FrameRateCase& c, std::ostream* os) {
    *os << "'" << c.text << "'";
}

class FrameRates : public ::testing::TestWithParam<FrameRateCase> {};

// The parsed rate is rounded half to even and then kept in a byte, so it wraps modulo 256: 300
// gives 300 - 256 = 44, and -1 gives 255.
TEST_P(FrameRates, RoundHalfToEvenIntoAByte) {
    EXPECT_EQ(ParseFrameRate(GetParam().text), GetParam().rate);
}

INSTANTIATE_TEST_SUITE_P(Table, FrameRates,
                         ::testing::Values(FrameRateCase{"29.970", 30}, FrameRateCase{"23.976", 24},
                                           FrameRateCase{"25.000", 25}, FrameRateCase{"12.500", 12},
                                           FrameRateCase{"13.500", 14}, FrameRateCase{"59.940", 60},
                                           FrameRateCase{"300", 44}, FrameRateCase{"-1", 255},
                                           FrameRateCase{" 25 ", 25}, FrameRateCase{"2.4e1", 24}));

TEST(ParseFrameRateTest, ReadsTheDotInALocaleWithADecimalComma) {
    // With a comma locale the C library's strtod would stop at the dot; the result must not.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // setlocale may reuse the buffer it returns, so the old locale name is copied before it is
    // changed.
    const std::string saved = old ? old : "C";
    // Either comma-decimal locale will do; without one the test cannot show the point and is
    // skipped.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "ru_RU.UTF-8"))
        GTEST_SKIP() << "no locale with a decimal comma installed";
    EXPECT_EQ(ParseFrameRate("23.976"), 24);
    EXPECT_THROW(ParseFrameRate("23,976"), JobError);
    // Restores the process-wide numeric locale so later tests are not affected.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

// Empty text, trailing garbage, a lone dot, infinities, NaN, a bare exponent and an overflowing
// value are all refused. The message quotes the input exactly.
TEST(ParseFrameRateTest, RejectsWhatIsNotANumberWithTheRuntimeText) {
    for (const char* bad :
         {"", "abc", "23,976", "25fps", ".", "inf", "nan", "1e", "--1", "1e400"}) {
        try {
            ParseFrameRate(bad);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const JobError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "'" + std::string(bad) + "' is not a valid floating point value");
        }
    }
}

// Leftover counts from an earlier start are overwritten: ticked preview and standard get 2 passes,
// ticked deluxe gets 1, and unticked modes get 0.
TEST(SetPassesFromTicksTest, TickedModesRunAndUntickedModesAreReset) {
    WorkModes wm;
    SetDefaults(wm);
    wm[kPreview].Passes = 2;  // left from a start that failed
    wm[kStandard].Passes = 1;
    SetPassesFromTicks(wm, ModeTicks{false, false, true});
    EXPECT_EQ(wm[kPreview].Passes, 0);
    EXPECT_EQ(wm[kStandard].Passes, 0);
    EXPECT_EQ(wm[kDeluxe].Passes, 1);
    SetPassesFromTicks(wm, ModeTicks{true, true, false});
    EXPECT_EQ(wm[kPreview].Passes, 2);
    EXPECT_EQ(wm[kStandard].Passes, 2);
    EXPECT_EQ(wm[kDeluxe].Passes, 0);
}

// Deluxe has no width list. Preview and standard share balance 3, width index 1, resizing on and
// constant quality off, and no mode starts with passes.
TEST(SetDefaultsTest, FirstRunValues) {
    WorkModes wm;
    SetDefaults(wm);
    EXPECT_EQ(wm[kPreview].ResList, (std::vector<std::string>{"320", "480"}));
    EXPECT_EQ(wm[kStandard].ResList, (std::vector<std::string>{"640", "768", "848", "1024"}));
    EXPECT_TRUE(wm[kDeluxe].ResList.empty());
    EXPECT_EQ(wm[kPreview].SizeRate, 40);
    EXPECT_EQ(wm[kStandard].SizeRate, 15);
    for (int m : {kPreview, kStandard}) {
        EXPECT_EQ(wm[m].Balance, 3);
        EXPECT_EQ(wm[m].ResIndex, 1);
        EXPECT_EQ(wm[m].ResizeOn, 1);
        EXPECT_EQ(wm[m].CrfOn, 0);
    }
    EXPECT_EQ(wm[kPreview].Suffix, "_preview");
    EXPECT_EQ(wm[kStandard].Suffix, "_standard");
    EXPECT_EQ(wm[kDeluxe].Suffix, "_deluxe");
    for (int m : {kPreview, kStandard, kDeluxe})
        EXPECT_EQ(wm[m].Passes, 0);
}

// The three lines every generated script starts with for the source /v/clip.avi at 29.970.
const std::vector<std::string> kHead = {"v = AviSource(\"/v/clip.avi\")", "v = v.AssumeFPS(29.970)",
                                        "v"};

// Prepends the common head to a mode-specific tail.
std::vector<std::string> WithHead(std::vector<std::string> tail) {
    std::vector<std::string> s = kHead;
    s.insert(s.end(), tail.begin(), tail.end());
    return s;
}

// With defaults, preview resizes to 480 and standard to 768. Deluxe only crops to a width
// divisible by 4 and an even height. Deluxe always uses the constant-quality options, and output
// names are the source stem plus the suffix with .mp4.
TEST(FillWMTest, ScriptsOfTheThreeModesWithDefaults) {
    WorkModes wm;
    SetDefaults(wm);
    FillWM(wm, ModeTicks{}, "/v/clip.avi", "29.970");
    EXPECT_EQ(wm[kPreview].Script, WithHead({"NewW=480", "NewW=(NewW>v.Width)?v.Width:NewW",
                                             "NewH=NewW*v.Height/v.Width", "CW=(NewW%4)",
                                             "CH=(NewH%2)", "v.Spline64Resize(NewW-CW,NewH-CH)"}));
    EXPECT_EQ(
        wm[kStandard].Script,
        WithHead({"NewW=768", "NewW=(NewW>v.Width)?v.Width:NewW", "NewH=NewW*v.Height/v.Width",
                  "NewW=(NewW==853)?852:NewW", "NewH=(NewH==479)?480:NewH", "CW=(NewW%4)",
                  "CH=(NewH%2)", "g = v.Spline64Resize(NewW-CW,NewH-CH)", "g"}));
    EXPECT_EQ(wm[kDeluxe].Script,
              WithHead({"CW=(v.Width%4)", "CH=(v.Height%2)", "v.Crop(0,0,-CW,-CH)"}));
    EXPECT_EQ(wm[kDeluxe].X264Opts, kCrfOpts);
    EXPECT_EQ(wm[kDeluxe].AacOpts, "-q 0.8");
    EXPECT_EQ(wm[kPreview].OutFile, "/v/clip_preview.mp4");
    EXPECT_EQ(wm[kStandard].OutFile, "/v/clip_standard.mp4");
    EXPECT_EQ(wm[kDeluxe].OutFile, "/v/clip_deluxe.mp4");
    // Nothing ticked: no pass counts.
    for (int m : {kPreview, kStandard, kDeluxe})
        EXPECT_EQ(wm[m].Passes, 0);
}

// Index 2 picks 848, which adds a final line cropping 2 pixels from each side when the result is
// wider than 848. With resizing off, the first line takes the source width instead of 853.
TEST(FillWMTest, Standard848WithAndWithoutResize) {
    const std::vector<std::string> middle = {"NewW=(NewW>v.Width)?v.Width:NewW",
                                             "NewH=NewW*v.Height/v.Width",
                                             "NewW=(NewW==853)?852:NewW",
                                             "NewH=(NewH==479)?480:NewH",
                                             "CW=(NewW%4)",
                                             "CH=(NewH%2)",
                                             "g = v.Spline64Resize(NewW-CW,NewH-CH)",
                                             "g"};
    for (int resize : {1, 0}) {
        WorkModes wm;
        SetDefaults(wm);
        wm[kStandard].ResIndex = 2;  // "848"
        wm[kStandard].ResizeOn = static_cast<uint8_t>(resize);
        FillWM(wm, ModeTicks{}, "/v/clip.avi", "29.970");
        std::vector<std::string> tail = {resize ? "NewW=853" : "NewW=Width"};
        tail.insert(tail.end(), middle.begin(), middle.end());
        tail.push_back("(g.Width>848)?g.Crop(2,0,-2,0):last");
        EXPECT_EQ(wm[kStandard].Script, WithHead(tail)) << "resize " << resize;
    }
}

TEST(FillWMTest, PreviewWithoutResizeKeepsTheWidth) {
    WorkModes wm;
    SetDefaults(wm);
    wm[kPreview].ResizeOn = 0;
    // 200 would be out of range, so the test shows the index is ignored when resizing is off.
    wm[kPreview].ResIndex = 200;  // not read without resizing
    FillWM(wm, ModeTicks{}, "/v/clip.avi", "29.970");
    // Index 3 is the first line after the three-line head.
    EXPECT_EQ(wm[kPreview].Script[3], "NewW=Width");
}

// Standard with constant quality runs one pass and takes the constant-quality options instead of
// bitrates.
TEST(FillWMTest, PassCountsFollowTicksAndConstantQuality) {
    WorkModes wm;
    SetDefaults(wm);
    wm[kStandard].CrfOn = 1;
    FillWM(wm, ModeTicks{true, true, true}, "/v/clip.avi", "25.000");
    EXPECT_EQ(wm[kPreview].Passes, 2);
    EXPECT_EQ(wm[kStandard].Passes, 1);
    EXPECT_EQ(wm[kDeluxe].Passes, 1);
    EXPECT_EQ(wm[kStandard].X264Opts, kCrfOpts);
    EXPECT_EQ(wm[kStandard].AacOpts, "-q 0.8");
}

// Standard reads its width index even with resizing off, so an index of 255 fails there too.
// Preview with resizing off is left out because it never reads the index.
TEST(FillWMTest, OutOfRangeWidthIndexGivesTheListIndexError) {
    struct Case {
        int mode;
        int resize;
    };
    for (Case c : {Case{kPreview, 1}, Case{kStandard, 1}, Case{kStandard, 0}}) {
        WorkModes wm;
        SetDefaults(wm);
        wm[c.mode].ResIndex = 255;
        wm[c.mode].ResizeOn = static_cast<uint8_t>(c.resize);
        try {
            FillWM(wm, ModeTicks{true, true, true}, "/v/clip.avi", "25.000");
            ADD_FAILURE() << "mode " << c.mode << " resize " << c.resize;
        } catch (const JobError& e) {
            EXPECT_STREQ(e.what(), "List index out of bounds (255)");
        }
    }
}

// A number is inserted before the suffix and raised until the name is free: clip_standard, then
// clip1_standard, then clip2_standard.
TEST(IncNameTest, CountsUpPastExistingFiles) {
    TempDir dir;
    const std::string src = dir() + "clip.avs";
    EXPECT_EQ(IncName(src, "_standard"), dir() + "clip_standard.mp4");
    dir.Touch("clip_standard.mp4");
    EXPECT_EQ(IncName(src, "_standard"), dir() + "clip1_standard.mp4");
    dir.Touch("clip1_standard.mp4");
    EXPECT_EQ(IncName(src, "_standard"), dir() + "clip2_standard.mp4");
    // Other suffixes are free on their own.
    EXPECT_EQ(IncName(src, "_preview"), dir() + "clip_preview.mp4");
    // A folder of that name is taken too: nothing may be written over it.
    fs::create_directory(dir() + "clip_deluxe.mp4");
    EXPECT_EQ(IncName(src, "_deluxe"), dir() + "clip1_deluxe.mp4");
}

// Non-ASCII letters, spaces and shell characters are all accepted in the source path.
TEST(CheckJobInputsTest, DefaultsAndOrdinaryPathsPass) {
    WorkModes wm;
    SetDefaults(wm);
    EXPECT_NO_THROW(CheckJobInputs(wm, ModeTicks{true, true, true},
                                   "/home/u/Видео/my clip (1) 100% 'x' & | ; $HOME.avi"));
}

TEST(CheckJobInputsTest, RefusesPathsAScriptCannotCarry) {
    WorkModes wm;
    SetDefaults(wm);
    // A quote and control characters such as newline, CR, tab, 0x01 and DEL are refused. The
    // literals are split after each hex escape so the following b is not read as part of it.
    const std::vector<std::string> bads = {"/v/a\"b.avi",
                                           "/v/a\nb.avi",
                                           "/v/a\rb.avi",
                                           "/v/a\tb.avi",
                                           "/v/a\x01"
                                           "b.avi",
                                           "/v/a\x7f"
                                           "b.avi"};
    for (const std::string& bad : bads) {
        try {
            CheckJobInputs(wm, ModeTicks{false, false, true}, bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const JobError& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find("source path"), std::string::npos) << msg;
            EXPECT_NE(msg.find("/v/a"), std::string::npos) << msg;
        }
    }
    // The refused path is shown with the newline escaped as backslash-n.
    try {
        CheckJobInputs(wm, ModeTicks{false, false, true}, "/v/a\nb.avi");
    } catch (const JobError& e) {
        EXPECT_NE(std::string(e.what()).find("/v/a\\nb.avi"), std::string::npos) << e.what();
    }
}

// A settings row for CheckJobInputs: the mode to change, which modes are ticked, raw byte values
// for each field, and the text the error must contain.
struct BadSetting {
    int mode;
    ModeTicks ticks;
    int sizeRate, balance, resIndex, resizeOn, crfOn;
    const char* expect;  // "" when the start may go on
};

void PrintTo(const BadSetting& c, std::ostream* os) {
    *os << "mode " << c.mode << " " << c.sizeRate << "/" << c.balance << "/" << c.resIndex << "/"
        << c.resizeOn << "/" << c.crfOn;
}

class BadSettings : public ::testing::TestWithParam<BadSetting> {};

TEST_P(BadSettings, AreRefusedByNameKeyAndValue) {
    const BadSetting& c = GetParam();
    WorkModes wm;
    SetDefaults(wm);
    WMR& m = wm[c.mode];
    m.SizeRate = static_cast<uint8_t>(c.sizeRate);
    m.Balance = static_cast<uint8_t>(c.balance);
    m.ResIndex = static_cast<uint8_t>(c.resIndex);
    m.ResizeOn = static_cast<uint8_t>(c.resizeOn);
    m.CrfOn = static_cast<uint8_t>(c.crfOn);
    // An empty expected text means these settings must pass the check.
    if (*c.expect == 0) {
        EXPECT_NO_THROW(CheckJobInputs(wm, c.ticks, "/v/clip.avi"));
        return;
    }
    try {
        CheckJobInputs(wm, c.ticks, "/v/clip.avi");
        ADD_FAILURE() << "accepted";
    } catch (const JobError& e) {
        EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
    }
}

const ModeTicks kPrev{true, false, false};
const ModeTicks kStd{false, true, false};
const ModeTicks kDx{false, false, true};

// Messages name the mode, the setting key and the bad value, with the allowed range or width
// indices. Unticked preview and constant-quality standard skip the bitrate checks. Standard's
// width index is checked even when unticked with resizing off.
INSTANTIATE_TEST_SUITE_P(
    Table, BadSettings,
    ::testing::Values(
        BadSetting{kPreview, kPrev, 9, 3, 1, 1, 0,
                   "preview setting: size rate PL=9 lies outside 10..50"},
        BadSetting{kPreview, kPrev, 51, 3, 1, 1, 0, "size rate PL=51 lies outside 10..50"},
        BadSetting{kPreview, kPrev, 0, 3, 1, 1, 0, "PL=0"},
        BadSetting{kPreview, kPrev, 40, 0, 1, 1, 0, "balance PB=0 lies outside 1..5"},
        BadSetting{kPreview, kPrev, 40, 6, 1, 1, 0, "PB=6"},
        BadSetting{kPreview, kPrev, 40, 3, 2, 1, 0, "width index PR=2 selects no width (0..1)"},
        BadSetting{kPreview, kPrev, 40, 3, 255, 0, 0, ""},  // width not read without resizing
        BadSetting{kPreview, kDx, 0, 0, 1, 1, 0, ""},       // unticked: bitrates never used
        BadSetting{kStandard, kStd, 4, 3, 1, 1, 0,
                   "standard setting: size rate SL=4 lies outside 5..50"},
        BadSetting{kStandard, kStd, 255, 3, 1, 1, 0, "SL=255"},
        BadSetting{kStandard, kStd, 15, 200, 1, 1, 0, "balance SB=200 lies outside 1..5"},
        BadSetting{kStandard, kStd, 15, 3, 4, 1, 0, "width index SR=4 selects no width (0..3)"},
        BadSetting{kStandard, kDx, 15, 3, 255, 0, 0, "SR=255"},  // read by FillWM in any case
        BadSetting{kStandard, kStd, 0, 0, 1, 1, 1, ""},          // constant quality: no bitrates
        BadSetting{kStandard, kStd, 5, 1, 0, 0, 0, ""},
        BadSetting{kStandard, kStd, 50, 5, 3, 1, 0, ""}));

// The limits table, the first-run records and the job-start check tell the same story: the
// defaults lie inside the limits, and the check takes exactly the values from min to max.
TEST(ModeLimitsTest, DefaultsAndJobStartCheckFollowTheTable) {
    // For preview and standard, the defaults must equal the table values and lie within the
    // limits. The check must accept both ends of each range and refuse one step past either end.
    for (int mode : {kPreview, kStandard}) {
        const ModeLimits& l = LimitsOf(mode);
        WorkModes wm;
        SetDefaults(wm);
        EXPECT_EQ(wm[mode].ResList, WidthList(l)) << mode;
        EXPECT_EQ(wm[mode].SizeRate, l.SizeRateDefault) << mode;
        EXPECT_EQ(wm[mode].Balance, l.BalanceDefault) << mode;
        EXPECT_EQ(wm[mode].ResIndex, l.WidthIndexDefault) << mode;
        EXPECT_EQ(wm[mode].ResizeOn, l.ResizeOnDefault ? 1 : 0) << mode;
        EXPECT_LE(l.SizeRateMin, l.SizeRateDefault);
        EXPECT_LE(l.SizeRateDefault, l.SizeRateMax);
        EXPECT_LE(l.BalanceMin, l.BalanceDefault);
        EXPECT_LE(l.BalanceDefault, l.BalanceMax);

        // Ticks only the mode under test so the other mode's settings play no part.
        const ModeTicks ticks{mode == kPreview, mode == kStandard, false};
        // Works on a copy so each probe starts from the defaults.
        auto accepted = [&](int sizeRate, int balance) {
            WorkModes w = wm;
            w[mode].SizeRate = static_cast<uint8_t>(sizeRate);
            w[mode].Balance = static_cast<uint8_t>(balance);
            try {
                CheckJobInputs(w, ticks, "/v/clip.avi");
                return true;
            } catch (const JobError&) {
                return false;
            }
        };
        EXPECT_TRUE(accepted(l.SizeRateMin, l.BalanceMin)) << mode;
        EXPECT_TRUE(accepted(l.SizeRateMax, l.BalanceMax)) << mode;
        EXPECT_FALSE(accepted(l.SizeRateMin - 1, l.BalanceDefault)) << mode;
        EXPECT_FALSE(accepted(l.SizeRateMax + 1, l.BalanceDefault)) << mode;
        EXPECT_FALSE(accepted(l.SizeRateDefault, l.BalanceMin - 1)) << mode;
        EXPECT_FALSE(accepted(l.SizeRateDefault, l.BalanceMax + 1)) << mode;
    }
    // Preview's size rate of 40 is shown as 4.0 while standard's 15 is shown as is, and width
    // lists join with commas and a final or.
    EXPECT_EQ(SizeRateText(kPreviewLimits, 40), "4.0");
    EXPECT_EQ(SizeRateText(kStandardLimits, 15), "15");
    EXPECT_EQ(JoinedWidths(WidthList(kPreviewLimits)), "320 or 480");
    EXPECT_EQ(JoinedWidths(WidthList(kStandardLimits)), "640, 768, 848 or 1024");
}

struct SourceNameCase {
    const char* path;
    bool source;
};

class SourceNames : public ::testing::TestWithParam<SourceNameCase> {};

// Only a path whose file name ends in lower-case .avi or .avs counts, and a bare .avi name does
// too. Upper- or mixed-case endings, other or extra extensions, a folder named .avi and an empty
// path do not.
TEST_P(SourceNames, OnlyTheExactLowerCaseExtensionsCount) {
    EXPECT_EQ(IsSourceName(GetParam().path), GetParam().source) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SourceNames,
    ::testing::Values(SourceNameCase{"/v/clip.avi", true}, SourceNameCase{"/v/clip.avs", true},
                      SourceNameCase{"clip.avi", true},
                      SourceNameCase{"/v/клип с пробелом.avs", true},
                      SourceNameCase{"/v/.avi", true}, SourceNameCase{"/v/CLIP.AVI", false},
                      SourceNameCase{"/v/clip.Avs", false}, SourceNameCase{"/v/clip.mkv", false},
                      SourceNameCase{"/v/clip.avi.txt", false},
                      SourceNameCase{"/v.avi/clip", false}, SourceNameCase{"/v/clip", false},
                      SourceNameCase{"", false}));

}  // namespace
}  // namespace tv
