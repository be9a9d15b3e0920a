// The settings file's reader and key writer (IniText): the input is split at NUL bytes into the
// file's text, a section, a key and a value. The text is read whole and in pieces (the two must
// agree), the key is set, and reading the new text gives the value back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "config/IniText.h"

namespace {

bool Plain(std::string_view s) {
    for (char c : s)
        if (c == '\n' || c == '\r' || c == '=' || c == '[' || c == ']' || c == ';')
            return false;
    return !s.empty() && s.front() != ' ' && s.front() != '\t' && s.back() != ' ' &&
           s.back() != '\t';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tv::fuzz::Pieces pieces(data, size, std::string_view("\0", 1));
    std::string_view text, section = "Settings", key = "PL", value = "40";
    pieces.Next(&text);
    pieces.Next(&section);
    pieces.Next(&key);
    pieces.Next(&value);
    const std::vector<tv::IniKey> keys = {
        {std::string(section), std::string(key)}, {"Meta", "Author"}, {"Flags", "DX"}};

    tv::IniSnapshot whole(keys, text);
    tv::IniSnapshot inPieces(keys);
    const size_t step = 1 + size % 7;
    for (size_t i = 0; i < text.size(); i += step)
        inPieces.Feed(text.substr(i, step));
    inPieces.Finish();
    for (const tv::IniKey& k : keys) {
        std::string_view a, b;
        const bool fa = whole.Find(k.section, k.key, &a), fb = inPieces.Find(k.section, k.key, &b);
        if (fa != fb || a != b)
            __builtin_trap();
        tv::StripQuotes(a);
    }

    // Names and values the program writes: no line breaks, no brackets or "=" in the names.
    if (!Plain(section) || !Plain(key) || value.find_first_of("\r\n") != std::string_view::npos)
        return 0;
    const std::string edited = tv::SetIniValue(std::string(text), section, key, value);
    tv::IniSnapshot after({{std::string(section), std::string(key)}}, edited);
    std::string_view got;
    if (!after.Find(section, key, &got))
        __builtin_trap();
    // The reader trims blanks at both ends of a value.
    std::string_view want = value;
    while (!want.empty() && (want.front() == ' ' || want.front() == '\t'))
        want.remove_prefix(1);
    while (!want.empty() && (want.back() == ' ' || want.back() == '\t'))
        want.remove_suffix(1);
    if (got != want)
        __builtin_trap();
    return 0;
}
