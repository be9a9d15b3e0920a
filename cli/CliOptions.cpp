#include "cli/CliOptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tv::cli {

namespace {

bool ParseInt(const std::string& text, int* value) {
    if (text.empty())
        return false;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, *value);
    return ec == std::errc() && p == end;
}

// "2.5", "4" or "4.0" MB per minute as tenths; at most one decimal.
bool ParseTenths(const std::string& text, int* tenths) {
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
    if (whole < 0 || whole > 1000)
        return false;
    *tenths = whole * 10 + tenth;
    return true;
}

bool IsAllDigits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string JoinWidths(const std::vector<std::string>& list) {
    std::string s;
    for (size_t i = 0; i < list.size(); ++i)
        s += (i ? (i + 1 == list.size() ? " or " : ", ") : "") + list[i];
    return s;
}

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
                 JoinWidths(mode.ResList) + ", or none";
        return false;
    }
    mode.ResIndex = static_cast<uint8_t>(it - mode.ResList.begin());
    mode.ResizeOn = 1;
    return true;
}

}  // namespace

bool HasSourceExtension(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() < 5)
        return false;
    std::string ext = name.substr(name.size() - 4);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return ext == ".avi" || ext == ".avs";
}

bool ParseCommandLine(const std::vector<std::string>& args, CliOptions* o, std::string* error) {
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-' || arg == "-") {
            o->sources.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> inlineValue;
        if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
        }
        auto flag = [&](bool* target) {
            if (inlineValue) {
                *error = name + " takes no value";
                return false;
            }
            *target = true;
            return true;
        };
        std::string value;
        auto takeValue = [&]() {
            if (inlineValue) {
                value = *inlineValue;
                return true;
            }
            if (i + 1 >= args.size()) {
                *error = name + " needs a value";
                return false;
            }
            value = args[++i];
            return true;
        };
        auto balance = [&](ModeOverrides& m) {
            if (!takeValue())
                return false;
            int b = 0;
            if (!ParseInt(value, &b) || b < 1 || b > 5) {
                *error = name +
                         ": the balance is a whole number from 1 (more video) to 5 (more audio), "
                         "not \"" +
                         value + "\"";
                return false;
            }
            m.balance = b;
            return true;
        };
        auto width = [&](ModeOverrides& m) {
            if (!takeValue())
                return false;
            if (value != "none" && !IsAllDigits(value)) {
                *error = name + ": the width is a number of pixels or none, not \"" + value + "\"";
                return false;
            }
            m.width = value;
            return true;
        };

        bool ok = true;
        if (name == "-h" || name == "--help") {
            ok = flag(&o->help);
        } else if (name == "--version") {
            ok = flag(&o->version);
        } else if (name == "--preview") {
            ok = flag(&o->ticks.Prev);
        } else if (name == "--standard") {
            ok = flag(&o->ticks.Std);
        } else if (name == "--deluxe") {
            ok = flag(&o->ticks.DX);
        } else if (name == "--debug") {
            ok = flag(&o->debug);
        } else if (name == "--author") {
            ok = takeValue();
            o->author = value;
        } else if (name == "--title") {
            ok = takeValue();
            o->title = value;
        } else if (name == "--settings") {
            ok = takeValue();
            o->settingsFile = value;
            if (ok && value.empty()) {
                *error = "--settings needs a file name";
                ok = false;
            }
        } else if (name == "--preview-rate") {
            ok = takeValue();
            int tenths = 0;
            if (ok && (!ParseTenths(value, &tenths) || tenths < 10 || tenths > 50)) {
                *error =
                    name +
                    ": the preview size rate is 1.0 to 5.0 MB per minute in steps of 0.1, not \"" +
                    value + "\"";
                ok = false;
            }
            o->preview.sizeRate = tenths;
        } else if (name == "--standard-rate") {
            ok = takeValue();
            int rate = 0;
            if (ok && (!ParseInt(value, &rate) || rate < 5 || rate > 50)) {
                *error = name +
                         ": the standard size rate is a whole number of MB per minute from 5 to "
                         "50, not \"" +
                         value + "\"";
                ok = false;
            }
            o->standard.sizeRate = rate;
        } else if (name == "--preview-balance") {
            ok = balance(o->preview);
        } else if (name == "--standard-balance") {
            ok = balance(o->standard);
        } else if (name == "--preview-width") {
            ok = width(o->preview);
        } else if (name == "--standard-width") {
            ok = width(o->standard);
        } else if (name == "--sd-deluxe" || name == "--no-sd-deluxe") {
            bool on = false;
            ok = flag(&on);
            o->sdDeluxe = name == "--sd-deluxe";
        } else {
            *error = "unknown option " + name;
            ok = false;
        }
        if (!ok)
            return false;
    }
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

std::string HelpText() {
    return R"(Usage: tessavel-cli [OPTIONS] --preview|--standard|--deluxe... SOURCE...

Turns each SOURCE (an .avi clip or an .avs script) into up to three H.264/AAC MP4 files,
the job of the Tessavel window without a window. The MP4s land next to the source:
clip_preview.mp4, clip_standard.mp4, clip_deluxe.mp4 (clip1_preview.mp4 and so on when a
file of that name exists). Several sources are worked one after another.

Modes (at least one):
  --preview               2-pass encode at the preview size rate and width
  --standard              2-pass encode at the standard size rate and width
                          (1 constant-quality pass in the SD deluxe mode)
  --deluxe                constant-quality encode at the source's size

Tags:
  --author TEXT           the MP4's artist tag ("Unknown" when empty)
  --title TEXT            the MP4's title tag ("Unknown" when empty)

Mode settings. They are read from the window's settings file (Tessavel.ini beside the
program, or ~/.config/Tessavel/Tessavel.ini when that folder cannot be written); the
options below override them for this run only. The settings file is never written.
  --preview-rate MB       preview size rate, 1.0 to 5.0 MB per minute, steps of 0.1
  --preview-balance N     preview balance 1..5: 1 gives video the most bits, 5 audio
  --preview-width W|none  preview width: 320 or 480 pixels, or none to keep the size
  --standard-rate MB      standard size rate, 5 to 50 MB per minute
  --standard-balance N    standard balance 1..5
  --standard-width W|none standard width: 640, 768, 848 or 1024 pixels, or none
  --sd-deluxe             standard as one constant-quality pass (needs a width)
  --no-sd-deluxe          standard as a two-pass encode at its size rate
  --settings FILE         read the mode settings from FILE instead

Other:
  --debug                 keep the work files of each source's last mode and write the
                          commands run to DebugInfo.log in the work folder (its path is
                          printed); the MP4s then carry no tags, as in the window
  -h, --help              show this text
  --version               show the version
  --                      the arguments that follow are sources

Progress: on a terminal, one live line per stage (source, mode, stage, pass, percent,
ETA); otherwise one line per stage, with the percentage every 10% for video.

Work files go to a private folder of this run under $XDG_CACHE_HOME/Tessavel (or
~/.cache/Tessavel, else /tmp), removed at the end, so several runs and the window can
work at once. Ctrl-C or SIGTERM stops the job like the window's Halt: the tools are
ended, the work files and the half-made MP4 are removed.

Exit status: 0 when every mode of every source succeeded; 1 when any failed (the
failures are listed at the end); 2 for a bad command line, a missing source or an
incomplete tools folder; 128 + the signal number after Ctrl-C (130) or SIGTERM (143).

Example:
  tessavel-cli --preview --standard --standard-width none --author "Me" --title "Trip" trip.avi
)";
}

}  // namespace tv::cli
