/*
 * Tests ParseItunesTags, which splits colon-separated key=value pairs into ItunesTag entries. name
 * is stored as title and tool as encoding_tool. A backslash escapes a colon or a backslash. Input
 * that is empty, lacks '=' or names an unknown key is rejected with an error message.
 */
#include <gtest/gtest.h>

#include "tools/common/ItunesTags.h"

namespace {

struct TagCase {
    const char* name;
    const char* text;
    std::vector<tv::ItunesTag> tags;
};

// Makes gtest print the case's name instead of the raw bytes of the struct.
void PrintTo(const TagCase& c, std::ostream* os) {
    *os << c.name;
}

class ItunesTagsParse : public testing::TestWithParam<TagCase> {};

TEST_P(ItunesTagsParse, SplitsAndUnescapes) {
    std::vector<tv::ItunesTag> tags;
    std::string error;
    ASSERT_TRUE(tv::ParseItunesTags(GetParam().text, &tags, &error)) << error;
    ASSERT_EQ(tags.size(), GetParam().tags.size());
    for (size_t i = 0; i < tags.size(); ++i) {
        EXPECT_EQ(tags[i].key, GetParam().tags[i].key);
        EXPECT_EQ(tags[i].value, GetParam().tags[i].value);
    }
}

// In bare_colons, a colon not followed by a known key and '=' stays in the value, so "10:30 a.m.:"
// is one title. In escapes, a backslash before a letter stays as it is, giving "C:\dir".
INSTANTIATE_TEST_SUITE_P(
    Cases, ItunesTagsParse,
    testing::Values(TagCase{"job_tags",
                            "artist=Someone:name=Unknown:tool=Tessavel GUI 3.6_deluxe",
                            {{"artist", "Someone"},
                             {"title", "Unknown"},
                             {"encoding_tool", "Tessavel GUI 3.6_deluxe"}}},
                    TagCase{"spaces_quotes",
                            "artist=  A \"quoted\" one  :name=x",
                            {{"artist", "  A \"quoted\" one  "}, {"title", "x"}}},
                    TagCase{"escapes",
                            R"(artist=a\:b\\c:name=C:\dir)",
                            {{"artist", "a:b\\c"}, {"title", "C:\\dir"}}},
                    TagCase{"utf8_empty",
                            "name=Ёжик в тумане:artist=",
                            {{"title", "Ёжик в тумане"}, {"artist", ""}}},
                    TagCase{"bare_colons", "name=10:30 a.m.:", {{"title", "10:30 a.m.:"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ItunesTags, RejectsUnknownKeysAndMissingEquals) {
    std::vector<tv::ItunesTag> tags;
    std::string error;
    // ":artist=x" starts with an empty item, which is rejected like a missing '='.
    for (const char* bad : {"", "artist", "colour=red", "=x", ":artist=x"}) {
        EXPECT_FALSE(tv::ParseItunesTags(bad, &tags, &error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
