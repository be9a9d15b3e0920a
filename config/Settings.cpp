#include "config/Settings.h"

#include "platform/AtomicFile.h"
#include "platform/FileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

// Only the 8-bit (UTF-8) interface of SimpleIni is used: no wide-character conversion.
#define SI_NO_CONVERSION
#include <SimpleIni.h>

namespace fs = std::filesystem;

namespace tv {

namespace {

constexpr size_t kValueLimit = 2047;  // values come back through a buffer of 2048 characters

// The first n characters of UTF-8 text (a character is a lead byte with its continuation bytes).
std::string Utf8Prefix(const std::string& s, size_t n) {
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

bool ReadWholeFile(const std::string& path, std::string* data) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad())
        return false;
    *data = ss.str();
    return true;
}

enum class LoadResult { Loaded, Missing, Unreadable };

// The file as SimpleIni sees it; a missing file is an empty one.
LoadResult LoadIni(const std::string& path, CSimpleIniA* ini, std::string* raw = nullptr) {
    ini->SetSpaces(false);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? LoadResult::Missing : LoadResult::Unreadable;
    if (S_ISDIR(st.st_mode))
        return LoadResult::Unreadable;
    std::string data;
    if (!ReadWholeFile(path, &data))
        return LoadResult::Unreadable;
    if (ini->LoadData(data) < 0)
        return LoadResult::Unreadable;
    if (raw)
        *raw = std::move(data);
    return LoadResult::Loaded;
}

bool IsCommentLine(const std::string& line) {
    size_t i = line.find_first_not_of(" \t\r");
    return i != std::string::npos && (line[i] == ';' || line[i] == '#');
}

bool IsBlankLine(const std::string& line) {
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

// Comment lines after the last entry of the file; SimpleIni keeps only comments that precede
// a section or a key, so these are carried over by hand.
std::string TrailingComments(const std::string& data) {
    std::vector<std::string> lines;
    std::istringstream in(data);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    size_t end = lines.size();
    while (end > 0 && IsBlankLine(lines[end - 1]))
        --end;
    size_t begin = end;
    while (begin > 0 && (IsCommentLine(lines[begin - 1]) || IsBlankLine(lines[begin - 1])))
        --begin;
    while (begin < end && IsBlankLine(lines[begin]))
        ++begin;
    std::string out;
    for (size_t i = begin; i < end; ++i) {
        std::string line = lines[i];
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out += line + "\n";
    }
    return out;
}

// Writes data to path through a temporary file in the same folder, so that the file is either
// the old one or the new one, never a part of either.
bool WriteAtomically(const std::string& path, const std::string& data) {
    std::error_code ec;
    fs::path target(path);
    if (fs::is_symlink(target, ec)) {
        fs::path resolved = fs::canonical(target, ec);
        if (!ec)
            target = resolved;
    }
    const fs::path dir = target.parent_path();
    if (!dir.empty()) {
        fs::create_directories(dir, ec);
        if (!fs::is_directory(dir, ec))
            return false;
    }
    // A file marked read-only stays as it is, although its folder would allow a replacement.
    if (::access(target.c_str(), F_OK) == 0 && ::access(target.c_str(), W_OK) != 0)
        return false;

    // The new file keeps the mode of the one it replaces; it is on disk before the rename.
    AtomicFileOptions options;
    options.keepReplacedMode = true;
    options.removeOnSignal = false;
    AtomicFile file;
    std::string error;
    if (!file.Create(target.string(), &error, options))
        return false;
    return WriteAll(file.Fd(), data.data(), data.size()) && ::fsync(file.Fd()) == 0 &&
           file.Commit();
}

// Decimal with an optional sign, or hexadecimal after "$", "x", "X", "0x" or "0X" (the sign
// applies to both); leading spaces allowed. Hexadecimal covers 32 bits, read as signed.
bool ParseIniInteger(const std::string& text, int* out) {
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

uint8_t LowByte(int v) {
    return static_cast<uint8_t>(static_cast<unsigned>(v) & 0xFFu);
}

}  // namespace

SettingsFile::SettingsFile(std::string path) : path_(std::move(path)) {}

std::string SettingsFile::ReadString(const std::string& section, const std::string& key,
                                     const std::string& def) const {
    CSimpleIniA ini;
    if (LoadIni(path_, &ini) != LoadResult::Loaded)
        return def;
    const char* v = ini.GetValue(section.c_str(), key.c_str(), nullptr);
    if (!v)
        return def;
    std::string s(v);
    if (s.size() > kValueLimit)
        s.resize(kValueLimit);
    return s;
}

int SettingsFile::ReadInteger(const std::string& section, const std::string& key, int def) const {
    const std::string text = ReadString(section, key, "");
    int v = 0;
    return ParseIniInteger(text, &v) ? v : def;
}

bool SettingsFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void SettingsFile::WriteString(const std::string& section, const std::string& key,
                               const std::string& value) {
    CSimpleIniA ini;
    std::string raw;
    const LoadResult loaded = LoadIni(path_, &ini, &raw);
    if (loaded == LoadResult::Unreadable)
        throw SettingsWriteError("Unable to write to " + path_);
    // One line per key: a line break in a value would start a new key or section.
    const std::string oneLine = value.substr(0, value.find_first_of("\r\n"));
    if (ini.SetValue(section.c_str(), key.c_str(), oneLine.c_str()) < 0)
        throw SettingsWriteError("Unable to write to " + path_);
    std::string out;
    if (ini.Save(out) < 0)
        throw SettingsWriteError("Unable to write to " + path_);
    if (loaded == LoadResult::Loaded)
        out += TrailingComments(raw);
    if (!WriteAtomically(path_, out))
        throw SettingsWriteError("Unable to write to " + path_);
}

void SettingsFile::WriteInteger(const std::string& section, const std::string& key, int value) {
    WriteString(section, key, std::to_string(value));
}

void SettingsFile::WriteBool(const std::string& section, const std::string& key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

StoredInputs LoadSettings(const SettingsFile& file, WorkModes& wm) {
    StoredInputs in;
    in.Author = Utf8Prefix(file.ReadString("Meta", "Author", ""), 50);
    in.Clip = Utf8Prefix(file.ReadString("Meta", "Clip", ""), 50);
    in.Path = file.ReadString("Meta", "Path", "");

    WMR& p = wm[kPreview];
    p.SizeRate = LowByte(file.ReadInteger("Settings", "PL", 40));
    p.Balance = LowByte(file.ReadInteger("Settings", "PB", 3));
    p.ResIndex = LowByte(file.ReadInteger("Settings", "PR", 1));
    p.ResizeOn = file.ReadBool("Flags", "PRM", true) ? 1 : 0;

    WMR& s = wm[kStandard];
    s.SizeRate = LowByte(file.ReadInteger("Settings", "SL", 15));
    s.Balance = LowByte(file.ReadInteger("Settings", "SB", 3));
    s.ResIndex = LowByte(file.ReadInteger("Settings", "SR", 1));
    s.ResizeOn = file.ReadBool("Flags", "SRM", true) ? 1 : 0;
    s.CrfOn = file.ReadBool("Flags", "DLX", false) ? 1 : 0;

    in.Ticks.Prev = file.ReadBool("Flags", "Prev", false);
    in.Ticks.Std = file.ReadBool("Flags", "Std", false);
    in.Ticks.DX = file.ReadBool("Flags", "DX", false);
    return in;
}

void SaveJobInputs(SettingsFile& file, const StoredInputs& inputs) {
    file.WriteString("Meta", "Author", inputs.Author);
    file.WriteString("Meta", "Clip", inputs.Clip);
    file.WriteString("Meta", "Path", inputs.Path);
    file.WriteBool("Flags", "Prev", inputs.Ticks.Prev);
    file.WriteBool("Flags", "Std", inputs.Ticks.Std);
    file.WriteBool("Flags", "DX", inputs.Ticks.DX);
}

void SaveModeSettings(SettingsFile& file, int modeIndex, const WMR& mode) {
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
