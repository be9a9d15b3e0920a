#include "config/IniText.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

using namespace std::string_literals;

// A write changes the key's line only, or adds the key to its section, or adds the section;
// every other byte stays.
TEST(IniTextTest, AWriteChangesOneLineAndKeepsEveryOtherByte) {
    struct Case {
        std::string before;
        const char* section;
        const char* key;
        const char* value;
        std::string after;
    };
    const Case cases[] = {
        {"", "Meta", "Author", "Ann", "[Meta]\nAuthor=Ann\n"},
        {"[Meta]\nAuthor=Old\n", "Meta", "Author", "", "[Meta]\nAuthor=\n"},
        // Lines the reader does not understand, comments and blank lines stay.
        {"junk line\n=x\n[Meta]\n; note\n\nAuthor=Old\n\n# other\n", "Meta", "Author", "New",
         "junk line\n=x\n[Meta]\n; note\n\nAuthor=New\n\n# other\n"},
        // The name's spelling and the blanks before "=" stay; the case of the name is ignored.
        {"[meta]\n  author  =  Old  \n", "Meta", "Author", "New", "[meta]\n  author  =New\n"},
        // CR LF line ends stay, and added lines take them.
        {"[Meta]\r\nAuthor=Old\r\n", "Meta", "Author", "N", "[Meta]\r\nAuthor=N\r\n"},
        {"[Meta]\r\nAuthor=Old\r\n", "Meta", "Clip", "C", "[Meta]\r\nAuthor=Old\r\nClip=C\r\n"},
        {"[Meta]\r\nAuthor=Old\r\n", "Flags", "DX", "1",
         "[Meta]\r\nAuthor=Old\r\n\r\n\r\n[Flags]\r\nDX=1\r\n"},
        // A missing key goes after the last key of its section, before what follows it.
        {"[Meta]\nAuthor=A\n\n; settings follow\n[Settings]\nPL=1\n", "Meta", "Clip", "c",
         "[Meta]\nAuthor=A\nClip=c\n\n; settings follow\n[Settings]\nPL=1\n"},
        {"[Meta]\n; empty\n[Settings]\n", "Meta", "Clip", "c",
         "[Meta]\nClip=c\n; empty\n[Settings]\n"},
        // No line end at the end of the file.
        {"[Meta]\nAuthor=A", "Meta", "Clip", "c", "[Meta]\nAuthor=A\nClip=c\n"},
        {"[Meta]\nAuthor=A", "Meta", "Author", "b", "[Meta]\nAuthor=b"},
        {"[Meta]", "Meta", "Author", "b", "[Meta]\nAuthor=b\n"},
        {"; only a comment", "Meta", "Author", "b", "; only a comment\n\n\n[Meta]\nAuthor=b\n"},
        // Blank lines already at the end count towards the two before a new section.
        {"[Meta]\nA=1\n\n", "Flags", "DX", "1", "[Meta]\nA=1\n\n\n[Flags]\nDX=1\n"},
        {"[Meta]\nA=1\n\n\n\n", "Flags", "DX", "1", "[Meta]\nA=1\n\n\n\n[Flags]\nDX=1\n"},
        // An unclosed header is no section: "[Meta]" is added once, and found the next time.
        {"[Meta\nAuthor=x\n", "Meta", "Author", "y", "[Meta\nAuthor=x\n\n\n[Meta]\nAuthor=y\n"},
        {"[Meta\nAuthor=x\n\n\n[Meta]\nAuthor=y\n", "Meta", "Author", "z",
         "[Meta\nAuthor=x\n\n\n[Meta]\nAuthor=z\n"},
        // Bytes after a NUL stay.
        {"[Meta]\nAuthor=a\0b\nClip=c\n"s, "Meta", "Clip", "d", "[Meta]\nAuthor=a\0b\nClip=d\n"s},
        // The first section and the first key of a name count.
        {"[Meta]\nA=1\nA=2\n[Meta]\nA=3\n", "Meta", "A", "9", "[Meta]\nA=9\nA=2\n[Meta]\nA=3\n"},
        // Quotes are written as given.
        {"[Meta]\nAuthor=\"Ann\"\n", "Meta", "Author", "\"Bo\"", "[Meta]\nAuthor=\"Bo\"\n"},
        // A key of another section, or a value that looks like the key, is not the key.
        {"[Settings]\nPL=1\n[Flags]\nX=PL=2\n", "Flags", "PL", "3",
         "[Settings]\nPL=1\n[Flags]\nX=PL=2\nPL=3\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SetIniValue(c.before, c.section, c.key, c.value), c.after)
            << "[" << c.section << "] " << c.key << "=" << c.value << " in:\n"
            << c.before;
    }
}

TEST(IniTextTest, TheReaderFindsWhatTheProfileReaderFinds) {
    const std::string text =
        "Top=before any section\n"
        "junk line\n"
        "=x\n"
        "[Meta\n"
        "[ Meta ] trailing text\n"
        "AUTHOR = \"Ann\" \r\n"
        "Clip='Holiday'\n"
        "Path=\"/v/a.avi\n"
        "Author=second\n"
        "[Settings]\n"
        "PL=\"30\"\n"
        "PB=\"\n"
        "Odd=a\0b\n"s
        "[Meta]\n"
        "Only=in the second Meta\n";
    std::vector<IniKey> keys;
    for (const char* section : {"Meta", "meta", "Settings", "Flags", ""})
        for (const char* key :
             {"Author", "clip", "Path", "PL", "PB", "Odd", "Only", "Top", "junk line", "DX"})
            keys.push_back({section, key});
    const IniSnapshot whole(keys, text);
    // The same text fed in pieces of every size gives the same values.
    std::vector<IniSnapshot> snapshots{whole};
    for (size_t size : {1, 2, 3, 7, 64}) {
        IniSnapshot pieces(keys);
        for (size_t i = 0; i < text.size(); i += size)
            pieces.Feed(std::string_view(text).substr(i, size));
        pieces.Finish();
        snapshots.push_back(pieces);
    }
    struct Case {
        const char* section;
        const char* key;
        bool found;
        std::string value;  // as it stands, and without one pair of quotes
        std::string unquoted;
    };
    const Case cases[] = {
        {"Meta", "Author", true, "\"Ann\"", "Ann"},
        {"meta", "clip", true, "'Holiday'", "Holiday"},
        {"Meta", "Path", true, "\"/v/a.avi", "\"/v/a.avi"},
        {"Settings", "PL", true, "\"30\"", "30"},
        {"Settings", "PB", true, "\"", "\""},
        {"Settings", "Odd", true, "a\0b"s, "a\0b"s},
        {"Meta", "Only", false, "", ""},
        {"Meta", "Top", false, "", ""},
        {"", "Top", false, "", ""},
        {"Meta", "junk line", false, "", ""},
        {"Flags", "DX", false, "", ""},
    };
    for (const IniSnapshot& ini : snapshots) {
        for (const Case& c : cases) {
            std::string_view v;
            ASSERT_EQ(ini.Find(c.section, c.key, &v), c.found) << c.section << "/" << c.key;
            if (!c.found)
                continue;
            EXPECT_EQ(v, c.value) << c.section << "/" << c.key;
            EXPECT_EQ(StripQuotes(v), c.unquoted) << c.section << "/" << c.key;
        }
    }
}

}  // namespace
}  // namespace tv
