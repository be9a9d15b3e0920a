#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tv {

// The text of an INI file, read and edited as the Windows profile functions see it:
// - lines end at "\n" (a "\r" before it belongs to the line end);
// - a line whose first non-blank character is "[" and that holds a "]" starts a section, named
//   by the text between them without surrounding blanks;
// - a line holding "=" is a key: the text before the first "=" without surrounding blanks is
//   its name (lines with an empty name are ignored), the text after it its value;
// - every other line (comments, text the reader does not understand, "[" without "]") is
//   ignored by the reader and left as it is by the editor;
// - section and key names match without regard to ASCII letter case; the first section of a
//   name and the first key of a name in it count.

// A key asked for: section and name.
struct IniKey {
    std::string section;
    std::string key;
};

// The values of chosen keys as a file held them, taken in one pass over its text: the text is
// fed in pieces of any size (a file read in blocks), so memory does not grow with the file.
class IniSnapshot {
  public:
    explicit IniSnapshot(std::vector<IniKey> keys);
    // The whole text at once.
    IniSnapshot(std::vector<IniKey> keys, std::string_view text);

    // The next piece of the text; Finish() after the last one.
    void Feed(std::string_view piece);
    void Finish();

    // The value of section/key as it stands (the text after "=", blanks at both ends removed);
    // false when the key is not there or was not asked for.
    bool Find(std::string_view section, std::string_view key, std::string_view* value) const;

  private:
    enum class State { NotSeen, Inside, Done };  // the first section of the key's name
    struct Entry {
        IniKey name;
        State state = State::NotSeen;
        bool found = false;
        std::string value;
    };
    void Line(std::string_view line);

    std::vector<Entry> entries_;
    bool inside_ = false;  // some asked-for key's section is the current one
    std::string partial_;  // a line not ended yet
};

// A value as the profile reader hands it on: one pair of matching double or single quotes
// around the whole value is removed.
std::string_view StripQuotes(std::string_view value);

// Sets section/key to value in text and returns the new text. Only the key's line changes:
// the text after its "=" becomes value (the name, its spelling and the blanks before "=" stay,
// as does the line end). A missing key is added after the last key of its section (right after
// the header when there is none); a missing section is added at the end of the text, after
// two blank lines. Added lines take the line end of the text ("\r\n" when its first line ends
// so, else "\n"). Every other byte stays as it was. value must hold no line break.
std::string SetIniValue(const std::string& text, std::string_view section, std::string_view key,
                        std::string_view value);

}  // namespace tv
