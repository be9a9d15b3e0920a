/*
 * Parses MP4Box-style -itags text into libavformat metadata pairs, one item at a time. KeyLength
 * finds a "key=" at the current position, the value runs to the next colon that itself starts a
 * "key=", and kKeys maps each accepted name to its metadata key.
 */
#include "tools/common/ItunesTags.h"

#include <cctype>
#include <utility>

namespace tv {

namespace {

const std::pair<const char*, const char*> kKeys[] = {
    {"artist", "artist"},
    {"name", "title"},
    {"tool", "encoding_tool"},
    {"album", "album"},
    {"album_artist", "album_artist"},
    {"comment", "comment"},
    {"created", "date"},
    {"genre", "genre"},
    {"writer", "composer"},
};

bool IsKeyChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Length of "key=" at text[pos], or 0 when there is none.
size_t KeyLength(const std::string& text, size_t pos) {
    size_t i = pos;
    while (i < text.size() && IsKeyChar(text[i])) {
        ++i;
    }
    // A key needs at least one character and a following "="; "ab" at the end of the text, or "a
    // b=", gives 0.
    return (i > pos && i < text.size() && text[i] == '=') ? i - pos : 0;
}

}  // namespace

bool ParseItunesTags(const std::string& text, std::vector<ItunesTag>* tags, std::string* error) {
    tags->clear();
    if (text.empty()) {
        *error = "-itags needs key=value items";
        return false;
    }
    size_t pos = 0;
    while (pos < text.size()) {
        size_t keyLen = KeyLength(text, pos);
        if (keyLen == 0) {
            *error = "-itags: expected key=value at \"" + text.substr(pos) + "\"";
            return false;
        }
        std::string key = text.substr(pos, keyLen);
        pos += keyLen + 1;
        std::string value;
        while (pos < text.size()) {
            char c = text[pos];
            // Only "\\" and "\:" are escapes; a backslash before any other character, or at the
            // very end, is copied as it stands.
            if (c == '\\' && pos + 1 < text.size() &&
                (text[pos + 1] == '\\' || text[pos + 1] == ':')) {
                value += text[pos + 1];
                pos += 2;
                continue;
            }
            // Example: in "name=a:b:artist=x" the colon after "a" is kept, since "b:" starts no
            // key, and the one after "b" ends the value, so name is "a:b" and artist is "x".
            if (c == ':' && KeyLength(text, pos + 1) > 0) {
                ++pos;
                break;
            }
            value += c;
            ++pos;
        }
        const char* mapped = nullptr;
        for (const auto& [name, avKey] : kKeys) {
            if (key == name) {
                mapped = avKey;
            }
        }
        if (!mapped) {
            *error = "-itags: unknown tag \"" + key + "\"";
            return false;
        }
        tags->push_back({mapped, value});
    }
    return true;
}

}  // namespace tv
