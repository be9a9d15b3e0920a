/*
 * A single table of OptionSpec records drives both the parser and the --help text, so an option
 * added to the table is parsed and listed at once. ParseCommandLine looks each dash argument up by
 * exact name, takes its value inline or from the next argument, and hands it to the spec's apply,
 * which checks it and stores it in CliOptions; other arguments become sources. The mode overrides
 * stay optional until ApplyOverrides copies them onto the WorkModes records read from the settings
 * file. Only there is a width checked against the widths the record offers, because the parser
 * checks only its form.
 */
#include "cli/CliOptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>

#include "job/ModeLimits.h"

namespace tv::cli {

namespace {

// Succeeds only when from_chars reads the whole text as an int: "12x", " 12" and a number beyond
// int's range all fail, and "+3" fails because from_chars takes no plus sign.
bool ParseInt(const std::string& text, int* value) {
    if (text.empty())
        return false;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, *value);
    return ec == std::errc() && p == end;
}

// "2.5", "4" or "4.0" MB per minute as tenths; at most one decimal.
bool ParseTenths(const std::string& text, int* tenths) {
    // Traces: "2.5" gives whole 2 and tenth 5, so 25; "4" and "4.0" both give 40. "4.", ".5" and
    // "2.55" fail, the last because only one decimal is allowed.
    const size_t dot = text.find('.');
    int whole = 0;
    int tenth = 0;
    if (dot == std::string::npos) {
        if (!ParseInt(text, &whole))
            return false;
    } else {
        const std::string a = text.substr(0, dot);
        const std::string b = text.substr(dot + 1);
        if (a.empty() || !ParseInt(a, &whole) || b.size() != 1 ||
            !std::isdigit(static_cast<unsigned char>(b[0])))
            return false;
        tenth = b[0] - '0';
    }
    // The cap keeps whole * 10 far from int overflow; the mode's own limits are checked afterwards
    // by the caller.
    if (whole < 0 || whole > 1000)
        return false;
    *tenths = whole * 10 + tenth;
    return true;
}

// An empty string is not all digits, so an empty width is rejected.
bool IsAllDigits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// With no width given the record is left untouched. "none" turns resizing off but keeps ResIndex,
// so the width chosen earlier comes back when resizing is turned on again. Any other value must
// equal one entry of the record's ResList.
bool ApplyWidth(const std::string& option, const std::optional<std::string>& width, WMR& mode,
                std::string* error) {
    if (!width)
        return true;
    if (*width == "none") {
        mode.ResizeOn = 0;
        return true;
    }
    const auto it = std::find(mode.ResList.begin(), mode.ResList.end(), *width);
    if (it == mode.ResList.end()) {
        *error = option + ": width " + *width + " is not offered; choose " +
                 JoinedWidths(mode.ResList) + ", or none";
        return false;
    }
    // ResIndex is the position of the match in ResList, e.g. the third entry gives 2.
    mode.ResIndex = static_cast<uint8_t>(it - mode.ResList.begin());
    mode.ResizeOn = 1;
    return true;
}

// The groups of options in --help, in their order.
enum class Group { Modes, Tags, ModeSettings, Other };

// One command-line option: its names, the name of its value (none for a switch), its group and
// text in --help, and what it does to the options parsed so far. apply gets the name as given
// and the value ("" for a switch); it returns false with *error set for a bad value.
struct OptionSpec {
    // Every name leads to the same spec; "-h" and "--help" share one. Names are matched exactly,
    // with no abbreviations.
    std::vector<std::string> names;
    std::string valueName;  // "" for a switch
    Group group;
    std::string help;  // lines of the help column, separated by '\n'
    std::function<bool(CliOptions&, const std::string&, const std::string&, std::string*)> apply;
};

using Apply = decltype(OptionSpec::apply);

// Builds an apply that ignores the value and sets the given bool member of CliOptions through the
// member pointer.
Apply SetFlag(bool CliOptions::*flag) {
    return [flag](CliOptions& o, const std::string&, const std::string&, std::string*) {
        o.*flag = true;
        return true;
    };
}

// Like SetFlag, but it sets one of the mode ticks, which ParseCommandLine checks to require at
// least one mode.
Apply SetTick(bool ModeTicks::*tick) {
    return [tick](CliOptions& o, const std::string&, const std::string&, std::string*) {
        o.ticks.*tick = true;
        return true;
    };
}

// Stores the value as given; an empty TEXT is stored too.
Apply SetText(std::string CliOptions::*text) {
    return [text](CliOptions& o, const std::string&, const std::string& value, std::string*) {
        o.*text = value;
        return true;
    };
}

// The settings options of one editable mode: size rate, balance and width.
void AddModeSettings(std::vector<OptionSpec>& table, int mode, const std::string& word,
                     ModeOverrides CliOptions::*overrides, const std::string& balanceNote,
                     const std::string& widthNote) {
    // Adds three specs to the table: rate, balance and width, named from word, e.g.
    // "--preview-rate". The lambdas capture the limits and texts by value, so they work after this
    // call has returned.
    const ModeLimits& l = LimitsOf(mode);
    const std::string lo = SizeRateText(l, l.SizeRateMin);
    const std::string hi = SizeRateText(l, l.SizeRateMax);
    // With a scale of 10 the rate is read as decimal tenths and compared with limits that are also
    // in tenths, e.g. "2.5" becomes 25; otherwise it must be a whole number.
    const bool tenths = l.SizeRateScale == 10;
    table.push_back(
        {{"--" + word + "-rate"},
         "MB",
         Group::ModeSettings,
         word + " size rate, " + lo + " to " + hi + " MB per minute" +
             (tenths ? ", steps of 0.1" : ""),
         [=](CliOptions& o, const std::string& name, const std::string& value, std::string* error) {
             int rate = 0;
             // Both parsers reject empty or malformed text, so a bad value and an out-of-range
             // value share one error message.
             const bool read = tenths ? ParseTenths(value, &rate) : ParseInt(value, &rate);
             if (!read || rate < l.SizeRateMin || rate > l.SizeRateMax) {
                 *error = name + ": the " + word + " size rate is " +
                          (tenths ? lo + " to " + hi + " MB per minute in steps of 0.1"
                                  : "a whole number of MB per minute from " + lo + " to " + hi) +
                          ", not \"" + value + "\"";
                 return false;
             }
             (o.*overrides).sizeRate = rate;
             return true;
         }});
    const std::string blo = std::to_string(l.BalanceMin);
    const std::string bhi = std::to_string(l.BalanceMax);
    table.push_back(
        {{"--" + word + "-balance"},
         "N",
         Group::ModeSettings,
         word + " balance " + blo + ".." + bhi + balanceNote,
         [=](CliOptions& o, const std::string& name, const std::string& value, std::string* error) {
             int b = 0;
             if (!ParseInt(value, &b) || b < l.BalanceMin || b > l.BalanceMax) {
                 *error = name + ": the balance is a whole number from " + blo +
                          " (more video) to " + bhi + " (more audio), not \"" + value + "\"";
                 return false;
             }
             (o.*overrides).balance = b;
             return true;
         }});
    table.push_back(
        {{"--" + word + "-width"},
         "W|none",
         Group::ModeSettings,
         word + " width: " + JoinedWidths(WidthList(l)) + " pixels, or none" + widthNote,
         [=](CliOptions& o, const std::string& name, const std::string& value, std::string* error) {
             // Here only the form is checked, digits or "none"; whether the mode offers that width
             // is checked in ApplyOverrides against the record's ResList.
             if (value != "none" && !IsAllDigits(value)) {
                 *error = name + ": the width is a number of pixels or none, not \"" + value + "\"";
                 return false;
             }
             (o.*overrides).width = value;
             return true;
         }});
}

// Every option, in the order --help lists them. "--" is handled by the parser itself and is
// here for --help only.
const std::vector<OptionSpec>& Options() {
    // Built once, on the first call, as a function-local static. The order of the push_back calls
    // is the order in which --help lists the options within each group.
    static const std::vector<OptionSpec> table = [] {
        std::vector<OptionSpec> t;
        t.push_back({{"--preview"},
                     "",
                     Group::Modes,
                     "2-pass encode at the preview size rate and width",
                     SetTick(&ModeTicks::Prev)});
        t.push_back({{"--standard"},
                     "",
                     Group::Modes,
                     "2-pass encode at the standard size rate and width\n"
                     "(1 constant-quality pass in the SD deluxe mode)",
                     SetTick(&ModeTicks::Std)});
        t.push_back({{"--deluxe"},
                     "",
                     Group::Modes,
                     "constant-quality encode at the source's size",
                     SetTick(&ModeTicks::DX)});
        t.push_back({{"--author"},
                     "TEXT",
                     Group::Tags,
                     "the MP4's artist tag (\"Unknown\" when empty)",
                     SetText(&CliOptions::author)});
        t.push_back({{"--title"},
                     "TEXT",
                     Group::Tags,
                     "the MP4's title tag (\"Unknown\" when empty)",
                     SetText(&CliOptions::title)});
        AddModeSettings(t, kPreview, "preview", &CliOptions::preview,
                        ": 1 gives video the most bits, 5 audio", " to keep the size");
        AddModeSettings(t, kStandard, "standard", &CliOptions::standard, "", "");
        // Both switches write to the same optional, so the last one given wins, and an empty
        // optional means neither was given.
        auto sdDeluxe = [](bool on) -> Apply {
            return [on](CliOptions& o, const std::string&, const std::string&, std::string*) {
                o.sdDeluxe = on;
                return true;
            };
        };
        t.push_back({{"--sd-deluxe"},
                     "",
                     Group::ModeSettings,
                     "standard as one constant-quality pass (needs a width)",
                     sdDeluxe(true)});
        t.push_back({{"--no-sd-deluxe"},
                     "",
                     Group::ModeSettings,
                     "standard as a two-pass encode at its size rate",
                     sdDeluxe(false)});
        t.push_back(
            {{"--settings"},
             "FILE",
             Group::ModeSettings,
             "read the mode settings from FILE instead",
             [](CliOptions& o, const std::string&, const std::string& value, std::string* error) {
                 // The value is stored before the check, but an empty name, from "--settings=" or
                 // an empty next argument, still fails the parse.
                 o.settingsFile = value;
                 if (value.empty()) {
                     *error = "--settings needs a file name";
                     return false;
                 }
                 return true;
             }});
        t.push_back({{"--debug"},
                     "",
                     Group::Other,
                     "keep the work files of each source's last mode and write the\n"
                     "commands run to DebugInfo.log in the work folder (its path is\n"
                     "printed); the MP4s then carry no tags, as in the window",
                     SetFlag(&CliOptions::debug)});
        t.push_back(
            {{"-h", "--help"}, "", Group::Other, "show this text", SetFlag(&CliOptions::help)});
        t.push_back(
            {{"--version"}, "", Group::Other, "show the version", SetFlag(&CliOptions::version)});
        // Its apply is null, so FindOption never returns it; ParseCommandLine handles "--" before
        // any lookup.
        t.push_back({{"--"}, "", Group::Other, "the arguments that follow are sources", nullptr});
        return t;
    }();
    return table;
}

// Linear search in table order. Specs without an apply are skipped, so a table entry that is
// listed in --help only is unknown to the parser.
const OptionSpec* FindOption(const std::string& name) {
    for (const OptionSpec& spec : Options()) {
        if (spec.apply && std::find(spec.names.begin(), spec.names.end(), name) != spec.names.end())
            return &spec;
    }
    return nullptr;
}

// The final return is reached only for a value outside the enum.
const char* GroupHeading(Group g) {
    switch (g) {
        case Group::Modes:
            return "Modes (at least one):";
        case Group::Tags:
            return "Tags:";
        case Group::ModeSettings:
            return "Mode settings. They are read from the window's settings file (Tessavel.ini "
                   "beside the\n"
                   "program, or ~/.config/Tessavel/Tessavel.ini when that folder cannot be "
                   "written); the\n"
                   "options below override them for this run only. The settings file is never "
                   "written.";
        case Group::Other:
            return "Other:";
    }
    return "";
}

constexpr const char* kHelpHead =
    "Usage: tessavel-cli [OPTIONS] --preview|--standard|--deluxe... SOURCE...\n"
    "\n"
    "Turns each SOURCE (an .avi clip or an .avs script) into up to three H.264/AAC MP4 files,\n"
    "the job of the Tessavel window without a window. The MP4s land next to the source:\n"
    "clip_preview.mp4, clip_standard.mp4, clip_deluxe.mp4 (clip1_preview.mp4 and so on when a\n"
    "file of that name exists). Several sources are worked one after another.\n"
    "\n";

constexpr const char* kHelpTail =
    "Progress: on a terminal, one live line per stage (source, mode, stage, pass, percent,\n"
    "ETA); otherwise one line per stage, with the percentage every 10% for video.\n"
    "\n"
    "Work files go to a private folder of this run under $XDG_CACHE_HOME/Tessavel (or\n"
    "~/.cache/Tessavel, else /tmp), removed at the end, so several runs and the window can\n"
    "work at once. Ctrl-C or SIGTERM stops the job like the window's Halt: the tools are\n"
    "ended, the work files and the half-made MP4 are removed.\n"
    "\n"
    "Exit status: 0 when every mode of every source succeeded; 1 when any failed (the\n"
    "failures are listed at the end); 2 for a bad command line, a missing source or an\n"
    "incomplete tools folder; 128 + the signal number after Ctrl-C (130) or SIGTERM (143).\n"
    "\n"
    "Example:\n"
    "  tessavel-cli --preview --standard --standard-width none --author \"Me\" --title \"Trip\" "
    "trip.avi\n";

// An option's line in --help: names and value name in a column of 23, then the help text,
// whose further lines are indented to the same column.
std::string HelpLine(const OptionSpec& spec) {
    // Trace: "--preview-rate MB" has 17 characters and is padded to 23, so after the two-space
    // indent and one space the help starts in column 26, where continuation lines also start (2 +
    // 23 + 1 spaces). A left part of 23 characters or more is not padded and is followed by a
    // single space.
    std::string left;
    for (size_t i = 0; i < spec.names.size(); ++i)
        left += (i ? ", " : "") + spec.names[i];
    if (!spec.valueName.empty())
        left += " " + spec.valueName;
    constexpr size_t kColumn = 23;
    if (left.size() < kColumn)
        left.resize(kColumn, ' ');
    std::string help;
    for (char c : spec.help)
        help += c == '\n' ? "\n" + std::string(2 + kColumn + 1, ' ') : std::string(1, c);
    return "  " + left + " " + help + "\n";
}

}  // namespace

// Options are applied in the order given, so a repeated option overwrites the earlier value, and
// parsing stops at the first error.
bool ParseCommandLine(const std::vector<std::string>& args, CliOptions* o, std::string* error) {
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Anything that does not start with '-', a lone "-", and every argument after "--" is
        // taken as a source.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-' || arg == "-") {
            o->sources.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // "--name=value" gives the value inline; otherwise a value is the next argument.
        std::string name = arg;
        std::optional<std::string> inlineValue;
        // Only a "--" name can carry "=value"; "-h=x" keeps the whole text as its name and so is
        // reported as an unknown option.
        if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
        }
        const OptionSpec* spec = FindOption(name);
        if (!spec) {
            *error = "unknown option " + name;
            return false;
        }
        std::string value;
        if (spec->valueName.empty()) {
            if (inlineValue) {
                *error = name + " takes no value";
                return false;
            }
        } else if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < args.size()) {
            // The index moves past the value so that it is not read again as a source or an
            // option. A value taken this way may itself start with '-', e.g. "--author -x" sets
            // the author to "-x".
            value = args[++i];
        } else {
            *error = name + " needs a value";
            return false;
        }
        if (!spec->apply(*o, name, value, error))
            return false;
    }
    // --help and --version skip the checks for a mode and a source, so "tessavel-cli --help" alone
    // succeeds.
    if (o->help || o->version)
        return true;
    if (!o->ticks.Prev && !o->ticks.Std && !o->ticks.DX) {
        *error = "no mode chosen: give --preview, --standard and/or --deluxe";
        return false;
    }
    if (o->sources.empty()) {
        *error = "no source given";
        return false;
    }
    return true;
}

// The groups come in a fixed order; each has its heading, then its options in table order, then a
// blank line.
std::string HelpText() {
    std::string text = kHelpHead;
    for (Group g : {Group::Modes, Group::Tags, Group::ModeSettings, Group::Other}) {
        text += std::string(GroupHeading(g)) + "\n";
        for (const OptionSpec& spec : Options())
            if (spec.group == g)
                text += HelpLine(spec);
        text += "\n";
    }
    return text + kHelpTail;
}

// The casts to uint8_t cannot lose anything, because the parser has already kept the rate and the
// balance within the mode's limits.
bool ApplyOverrides(const CliOptions& o, WorkModes& wm, std::string* error) {
    WMR& p = wm[kPreview];
    if (o.preview.sizeRate)
        p.SizeRate = static_cast<uint8_t>(*o.preview.sizeRate);
    if (o.preview.balance)
        p.Balance = static_cast<uint8_t>(*o.preview.balance);
    if (!ApplyWidth("--preview-width", o.preview.width, p, error))
        return false;

    WMR& s = wm[kStandard];
    if (o.standard.sizeRate)
        s.SizeRate = static_cast<uint8_t>(*o.standard.sizeRate);
    if (o.standard.balance)
        s.Balance = static_cast<uint8_t>(*o.standard.balance);
    // The width is applied before the SD deluxe check, so ResizeOn already reflects a
    // --standard-width override.
    if (!ApplyWidth("--standard-width", o.standard.width, s, error))
        return false;
    // As in the settings dialog: the SD deluxe mode exists only with a new width, and turning
    // the new width off clears it.
    if (o.sdDeluxe.value_or(false)) {
        if (!s.ResizeOn) {
            *error = o.standard.width ? "--sd-deluxe cannot go with --standard-width none: the SD "
                                        "deluxe mode needs a new width"
                                      : "--sd-deluxe needs a new width: the settings file has none "
                                        "for standard, give --standard-width N";
            return false;
        }
        s.CrfOn = 1;
    } else if (o.sdDeluxe || !s.ResizeOn) {
        s.CrfOn = 0;
    }
    return true;
}

// A --no-sd-deluxe also counts as a standard setting. The tags are not checked, since they apply
// to every mode.
std::vector<std::string> IneffectiveOptionNotes(const CliOptions& o) {
    std::vector<std::string> notes;
    const bool prevSet = o.preview.sizeRate || o.preview.balance || o.preview.width;
    const bool stdSet = o.standard.sizeRate || o.standard.balance || o.standard.width || o.sdDeluxe;
    if (prevSet && !o.ticks.Prev)
        notes.push_back("the preview settings given have no effect without --preview");
    if (stdSet && !o.ticks.Std)
        notes.push_back("the standard settings given have no effect without --standard");
    return notes;
}

}  // namespace tv::cli
