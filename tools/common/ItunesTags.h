#pragma once

#include <string>
#include <vector>

namespace tv {

// One iTunes-style tag: the libavformat metadata key (title, artist, encoding_tool, ...) and its
// value.
struct ItunesTag {
    std::string key;
    std::string value;
};

// Parses MP4Box's -itags text: key=value items joined by ":". A separator is an unescaped ":"
// followed by a key and "="; inside a value "\\" stands for a backslash and "\:" for a colon,
// everything else (spaces, quotes, other colons, UTF-8) is taken as it stands. Keys: artist
// (©ART), name (©nam), tool (©too), album, album_artist, comment, created, genre, writer.
// Returns false with a message for an empty text, a missing "=" or an unknown key.
bool ParseItunesTags(const std::string& text, std::vector<ItunesTag>* tags, std::string* error);

}  // namespace tv
