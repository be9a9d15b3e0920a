/*
 * Keeps the settings in an INI file, read through IniSnapshot and edited through SetIniValue. A
 * read makes one pass over the file in blocks and falls back to defaults for keys that are missing
 * or do not parse; LoadSettings gathers every key it needs in a single pass. Each write is a whole
 * read-modify-replace cycle: the current text is read in full, one key is changed, and a temporary
 * file is renamed over the old one. A write follows a symbolic link to its target, and a failed
 * write throws SettingsWriteError.
 */
#include "config/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "config/IniText.h"
#include "platform/AtomicFile.h"
#include "platform/FileIo.h"

namespace fs = std::filesystem;

namespace tv {

namespace {

constexpr size_t kValueLimit = 2047;  // values come back through a buffer of 2048 characters

// The first n characters of UTF-8 text (a character is a lead byte with its continuation bytes).
std::string Utf8Prefix(const std::string& s, size_t n) {
    // Counts lead bytes and cuts just before the (n+1)th one, so the nth character keeps its
    // continuation bytes. For n=2, "aé b" gives "aé", which is three bytes.
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c & 0xC0) != 0x80) {
            if (chars == n)
                return s.substr(0, i);
            ++chars;
        }
    }
    return s;
}

enum class LoadResult { Loaded, Missing, Unreadable };

// The whole file in one read; a missing file is an empty one.
LoadResult ReadWholeFile(const std::string& path, std::string* data) {
    data->clear();
    // Only a missing file (ENOENT) counts as empty text. Any other open failure, a non-regular
    // file such as a directory, or a read error gives Unreadable, and writers treat that as a
    // failure rather than start from empty text.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? LoadResult::Missing : LoadResult::Unreadable;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return LoadResult::Unreadable;
    }
    // The buffer is sized from fstat. A file that shrank ends early and is cut back by the final
    // resize. A file that grew is read on through the 4096-byte block.
    data->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    char more[4096];
    for (;;) {
        // The file's size, then what it grew by since fstat, if anything.
        const bool sized = done < data->size();
        const ssize_t n = sized ? ReadSome(fd, data->data() + done, data->size() - done)
                                : ReadSome(fd, more, sizeof more);
        if (n < 0) {
            ::close(fd);
            data->clear();
            return LoadResult::Unreadable;
        }
        if (n == 0)
            break;
        if (!sized)
            data->append(more, static_cast<size_t>(n));
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    data->resize(done);
    return LoadResult::Loaded;
}

// The values of keys, read in one pass over the file in blocks; a missing or unreadable file
// has none.
IniSnapshot ReadSnapshot(const std::string& path, std::vector<IniKey> keys) {
    IniSnapshot ini(std::move(keys));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ini;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ini;
    }
    // A 1 MiB block is reused for every read. A read error ends the loop just as end of file does,
    // and the values found so far are kept.
    std::vector<char> block(1 << 20);
    for (;;) {
        const ssize_t n = ReadSome(fd, block.data(), block.size());
        if (n <= 0)
            break;
        ini.Feed(std::string_view(block.data(), static_cast<size_t>(n)));
    }
    ::close(fd);
    ini.Finish();
    return ini;
}

// The file a write goes to: the target of a symbolic link, so that the link stays.
fs::path WriteTarget(const std::string& path) {
    std::error_code ec;
    fs::path target(path);
    // canonical follows the whole chain of links. When it fails, for example for a link whose
    // target is missing, the path is used as given.
    if (fs::is_symlink(target, ec)) {
        fs::path resolved = fs::canonical(target, ec);
        if (!ec)
            target = resolved;
    }
    return target;
}

// Replaces the file with data in one step: a temporary file beside it, renamed over it, so the
// file is either the old one or the new one, never a part of either. A new file gets the
// umask's mode, a replaced one keeps its mode.
bool WriteAtomically(const fs::path& target, const std::string& data) {
    std::error_code ec;
    const fs::path dir = target.parent_path();
    if (!dir.empty()) {
        fs::create_directories(dir, ec);
        if (!fs::is_directory(dir, ec))
            return false;
    }
    AtomicFileOptions options;
    options.keepReplacedMode = true;
    options.removeOnSignal = false;
    AtomicFile file;
    std::string error;
    if (!file.Create(target.string(), &error, options))
        return false;
    // The data is flushed to disk before Commit, so the file that takes the name is complete.
    // After a failed write, the && chain skips both fsync and Commit.
    return WriteAll(file.Fd(), data.data(), data.size()) && ::fsync(file.Fd()) == 0 &&
           file.Commit();
}

// A found value loses one pair of quotes and is then cut to kValueLimit bytes, counted as bytes
// rather than characters. A default is returned as given.
std::string ReadValue(const IniSnapshot& ini, const std::string& section, const std::string& key,
                      const std::string& def) {
    std::string_view v;
    if (!ini.Find(section, key, &v))
        return def;
    std::string s(StripQuotes(v));
    if (s.size() > kValueLimit)
        s.resize(kValueLimit);
    return s;
}

// Decimal with an optional sign, or hexadecimal after "$", "x", "X", "0x" or "0X" (the sign
// applies to both); leading spaces allowed. Hexadecimal covers 32 bits, read as signed.
bool ParseIniInteger(const std::string& text, int* out) {
    // A trailing blank or any other stray character fails the parse. For example, "0x1A" is 26 and
    // "$FFFFFFFF" is read as -1. "-$FFFFFFFF" is 1, while "-$80000000" negates -2147483648 to a
    // value past int and fails. "4294967295" passes the 32-bit check but fails the decimal range
    // check.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    // Nothing left after the sign or prefix, as in "", "-" or "0x", means no number.
    if (i == text.size())
        return false;
    unsigned long long v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        if (d < 0)
            return false;
        v = v * (hex ? 16 : 10) + static_cast<unsigned>(d);
        // The check runs after every digit, so the accumulator never gets past 16 × 0xFFFFFFFF +
        // 15 and cannot overflow.
        if (v > 0xFFFFFFFFull)
            return false;
    }
    long long signedValue = 0;
    if (hex) {
        signedValue = static_cast<int32_t>(static_cast<uint32_t>(v));
        if (negative)
            signedValue = -signedValue;
        if (signedValue > 2147483647LL)
            return false;  // -$80000000
    } else {
        signedValue = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
        if (signedValue < -2147483648LL || signedValue > 2147483647LL)
            return false;
    }
    *out = static_cast<int>(signedValue);
    return true;
}

int ReadInt(const IniSnapshot& ini, const std::string& section, const std::string& key, int def) {
    int v = 0;
    // A missing key yields "", which fails to parse, so a missing value and an unparseable one
    // both give def.
    return ParseIniInteger(ReadValue(ini, section, key, ""), &v) ? v : def;
}

bool ReadFlag(const IniSnapshot& ini, const std::string& section, const std::string& key,
              bool def) {
    // Any nonzero integer is true. A value that is not an integer, such as "yes", gives def.
    return ReadInt(ini, section, key, def ? 1 : 0) != 0;
}

uint8_t LowByte(int v) {
    // Keeps the low 8 bits: 300 becomes 44 and -1 becomes 255.
    return static_cast<uint8_t>(static_cast<unsigned>(v) & 0xFFu);
}

}  // namespace

SettingsFile::SettingsFile(std::string path) : path_(std::move(path)) {}

std::string SettingsFile::ReadString(const std::string& section, const std::string& key,
                                     const std::string& def) const {
    // Each single read opens and scans the whole file for just this one key.
    return ReadValue(ReadSnapshot(path_, {{section, key}}), section, key, def);
}

int SettingsFile::ReadInteger(const std::string& section, const std::string& key, int def) const {
    return ReadInt(ReadSnapshot(path_, {{section, key}}), section, key, def);
}

bool SettingsFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
    return ReadFlag(ReadSnapshot(path_, {{section, key}}), section, key, def);
}

void SettingsFile::WriteString(const std::string& section, const std::string& key,
                               const std::string& value) {
    const fs::path target = WriteTarget(path_);
    std::string text;
    // An unreadable file throws before anything is written. A missing one starts from empty text
    // and is created.
    const LoadResult loaded = ReadWholeFile(target.string(), &text);
    if (loaded == LoadResult::Unreadable)
        throw SettingsWriteError("Unable to write to " + path_);
    // A file marked read-only stays as it is, although its folder would allow a replacement.
    if (loaded == LoadResult::Loaded && ::access(target.c_str(), W_OK) != 0)
        throw SettingsWriteError("Unable to write to " + path_);
    // One line per key: a line break in a value would start a new key or section.
    const std::string oneLine = value.substr(0, value.find_first_of("\r\n"));
    // The value is cut at its first line break, so "a\nb" stores "a".
    if (!WriteAtomically(target, SetIniValue(text, section, key, oneLine)))
        throw SettingsWriteError("Unable to write to " + path_);
}

void SettingsFile::WriteInteger(const std::string& section, const std::string& key, int value) {
    // Written in decimal, which ParseIniInteger reads back exactly for every int, INT_MIN
    // included.
    WriteString(section, key, std::to_string(value));
}

void SettingsFile::WriteBool(const std::string& section, const std::string& key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

StoredInputs LoadSettings(const SettingsFile& file, WorkModes& wm) {
    // One read of the file for all keys.
    const IniSnapshot ini = ReadSnapshot(file.Path(), {{"Meta", "Author"},
                                                       {"Meta", "Clip"},
                                                       {"Meta", "Path"},
                                                       {"Settings", "PL"},
                                                       {"Settings", "PB"},
                                                       {"Settings", "PR"},
                                                       {"Flags", "PRM"},
                                                       {"Settings", "SL"},
                                                       {"Settings", "SB"},
                                                       {"Settings", "SR"},
                                                       {"Flags", "SRM"},
                                                       {"Flags", "DLX"},
                                                       {"Flags", "Prev"},
                                                       {"Flags", "Std"},
                                                       {"Flags", "DX"}});
    StoredInputs in;
    // Author and Clip are cut to 50 characters, on top of the 2047-byte cut in ReadValue. Path
    // keeps the full value.
    in.Author = Utf8Prefix(ReadValue(ini, "Meta", "Author", ""), 50);
    in.Clip = Utf8Prefix(ReadValue(ini, "Meta", "Clip", ""), 50);
    in.Path = ReadValue(ini, "Meta", "Path", "");

    // Only the preview and standard modes are filled here; the other entries of wm keep what the
    // caller set.
    WMR& p = wm[kPreview];
    // LowByte wraps a number that does not fit, so PL=300 stores 44.
    p.SizeRate = LowByte(ReadInt(ini, "Settings", "PL", 40));
    p.Balance = LowByte(ReadInt(ini, "Settings", "PB", 3));
    p.ResIndex = LowByte(ReadInt(ini, "Settings", "PR", 1));
    p.ResizeOn = ReadFlag(ini, "Flags", "PRM", true) ? 1 : 0;

    WMR& s = wm[kStandard];
    s.SizeRate = LowByte(ReadInt(ini, "Settings", "SL", 15));
    s.Balance = LowByte(ReadInt(ini, "Settings", "SB", 3));
    s.ResIndex = LowByte(ReadInt(ini, "Settings", "SR", 1));
    s.ResizeOn = ReadFlag(ini, "Flags", "SRM", true) ? 1 : 0;
    // The Flags/DLX value is stored on the standard mode's CrfOn.
    s.CrfOn = ReadFlag(ini, "Flags", "DLX", false) ? 1 : 0;

    in.Ticks.Prev = ReadFlag(ini, "Flags", "Prev", false);
    in.Ticks.Std = ReadFlag(ini, "Flags", "Std", false);
    in.Ticks.DX = ReadFlag(ini, "Flags", "DX", false);
    return in;
}

void SaveJobInputs(SettingsFile& file, const StoredInputs& inputs) {
    // Six separate writes, each of which rereads and replaces the file. A throw leaves the earlier
    // keys written and the later ones not.
    file.WriteString("Meta", "Author", inputs.Author);
    file.WriteString("Meta", "Clip", inputs.Clip);
    file.WriteString("Meta", "Path", inputs.Path);
    file.WriteBool("Flags", "Prev", inputs.Ticks.Prev);
    file.WriteBool("Flags", "Std", inputs.Ticks.Std);
    file.WriteBool("Flags", "DX", inputs.Ticks.DX);
}

void SaveModeSettings(SettingsFile& file, int modeIndex, const WMR& mode) {
    // Any other modeIndex writes nothing.
    if (modeIndex == kPreview) {
        file.WriteInteger("Settings", "PL", mode.SizeRate);
        file.WriteInteger("Settings", "PB", mode.Balance);
        file.WriteInteger("Settings", "PR", mode.ResIndex);
        file.WriteBool("Flags", "PRM", mode.ResizeOn != 0);
    } else if (modeIndex == kStandard) {
        file.WriteInteger("Settings", "SL", mode.SizeRate);
        file.WriteInteger("Settings", "SB", mode.Balance);
        file.WriteInteger("Settings", "SR", mode.ResIndex);
        file.WriteBool("Flags", "SRM", mode.ResizeOn != 0);
        file.WriteBool("Flags", "DLX", mode.CrfOn != 0);
    }
}

}  // namespace tv
