#pragma once

#include <optional>
#include <string>
#include <vector>

#include "job/Wmr.h"

namespace tv::cli {

// What the command line overrides of one mode's settings.
struct ModeOverrides {
    std::optional<int> sizeRate;       // in the record's unit: tenths of MB/min (preview), MB/min
    std::optional<int> balance;        // 1..5
    std::optional<std::string> width;  // one of the mode's widths, or "none"
};

struct CliOptions {
    bool help = false;
    bool version = false;
    ModeTicks ticks;
    std::string author;
    std::string title;
    bool debug = false;
    std::string settingsFile;  // empty: the window's settings file
    ModeOverrides preview;
    ModeOverrides standard;
    std::optional<bool> sdDeluxe;
    std::vector<std::string> sources;
};

// Parses the arguments after the program name by the option table that --help lists.
// "--name value" and "--name=value" both work; "--" ends the options. False with *error set for an
// unknown option, a missing or bad value, no mode or no source (unless --help or --version was
// given).
bool ParseCommandLine(const std::vector<std::string>& args, CliOptions* options,
                      std::string* error);

// Applies the overrides to the mode settings loaded from the settings file, as the settings
// dialog would store them. False with *error set when a width is not one the mode offers or
// the SD deluxe mode is asked for without a new width.
bool ApplyOverrides(const CliOptions& options, WorkModes& wm, std::string* error);

// Notes about options that have no effect (settings of a mode that is not run).
std::vector<std::string> IneffectiveOptionNotes(const CliOptions& options);

// The text of --help, made from the same option table.
std::string HelpText();

}  // namespace tv::cli
