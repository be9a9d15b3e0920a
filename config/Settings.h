#pragma once

#include <stdexcept>
#include <string>

#include "job/Wmr.h"

namespace tv {

// A write to the settings file failed: "Unable to write to PATH".
class SettingsWriteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The settings file, read and written key by key; each write reaches the file at once and
// changes only the line of its key (or adds it), leaving every other byte of the file as it
// was.
class SettingsFile {
  public:
    explicit SettingsFile(std::string path);
    const std::string& Path() const { return path_; }

    // Values come back as they stand in the file, without one pair of quotes around the whole
    // value, cut to 2047 characters; def when missing. Each call reads the file.
    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& def) const;
    // Decimal with an optional sign, or hexadecimal after "$", "x", "X", "0x" or "0X";
    // leading spaces allowed; anything else, or beyond 32 bits, gives def.
    int ReadInteger(const std::string& section, const std::string& key, int def) const;
    // True for an integer other than 0; def when the value is not an integer.
    bool ReadBool(const std::string& section, const std::string& key, bool def) const;

    // Throw SettingsWriteError when the file cannot be written.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int value);
    void WriteBool(const std::string& section, const std::string& key, bool value);

  private:
    std::string path_;
};

// What the settings file restores besides the mode settings.
struct StoredInputs {
    std::string Author;  // first 50 characters
    std::string Clip;    // title, first 50 characters
    std::string Path;    // last source, as stored
    ModeTicks Ticks;
};

// Reads every key from one read of the file; missing or unreadable values fall back to their
// defaults. Mode settings land in wm[kPreview] and wm[kStandard] (low 8 bits).
StoredInputs LoadSettings(const SettingsFile& file, WorkModes& wm);

// Job start: Meta/Author, Meta/Clip, Meta/Path, then Flags/Prev, Std, DX, in that order.
void SaveJobInputs(SettingsFile& file, const StoredInputs& inputs);

// Accepting the settings dialog for mode 1 (PL, PB, PR, PRM) or 2 (SL, SB, SR, SRM, DLX).
void SaveModeSettings(SettingsFile& file, int modeIndex, const WMR& mode);

}  // namespace tv
