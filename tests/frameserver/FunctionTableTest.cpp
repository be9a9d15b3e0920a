/*
 * Tests how a FunctionTable binds a call's arguments to a parameter signature, and the messages it
 * gives when it cannot. A table of made-up functions uses Describe as every factory, so a
 * successful call returns a text of what was bound. A failure throws FrameServerError, whose
 * message is compared. BinderTest runs one call per case. A second test checks the messages of the
 * standard table's functions, and the last checks which signature texts ParseSignature accepts and
 * which it refuses.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frameserver/FunctionTable.h"

namespace tv::test {
namespace {

using fs::Value;

// What a call bound: one entry per parameter, "-" for one left out.
Value Describe(const fs::Arguments& args, const fs::CallSite&) {
    std::string out;
    for (size_t i = 0; i < args.Size(); ++i) {
        if (!out.empty())
            out += " ";
        // Types are tried in order: int, Decimal, string, bool, and anything else prints as
        // "clip". A Decimal prints its text, so "29.970" keeps its zeros, and a string is quoted.
        if (!args.Has(i))
            out += "-";
        else if (const auto* n = std::get_if<int64_t>(&args[i]))
            out += std::to_string(*n);
        else if (const auto* d = std::get_if<fs::Decimal>(&args[i]))
            out += d->text;
        else if (const auto* s = std::get_if<std::string>(&args[i]))
            out += "\"" + *s + "\"";
        else if (const auto* b = std::get_if<bool>(&args[i]))
            out += *b ? "true" : "false";
        else
            out += "clip";
    }
    return out;
}

const fs::FunctionTable& Table() {
    // Built once, on first use, by a lambda called in place.
    static const fs::FunctionTable table = [] {
        fs::FunctionTable t;
        // Parameters are separated by ';'. Each is name:type, optionally followed by "=label" for
        // messages and ":opt" for optional.
        t.Add({.name = "Resize",
               .signature = "clip:clip;width:int=the width;height:int;left:float:opt;"
                            "top:float:opt",
               .factory = Describe});
        t.Add({.name = "Open",
               .signature = "source:string",
               .factory = Describe,
               .usage = "expected one file name"});
        t.Add({.name = "Rate", .signature = "clip:clip;fps:float=the rate", .factory = Describe});
        // A second Rate under the same name; the cases show the overload is chosen by argument
        // count.
        t.Add({.name = "Rate", .signature = "clip:clip;num:int;den:int", .factory = Describe});
        t.Add({.name = "Flag", .signature = "on:bool", .factory = Describe});
        t.Add(
            {.name = "Size", .signature = "clip:clip", .factory = Describe, .nameAsWritten = true});
        return t;
    }();
    return table;
}

// A null ClipPtr still has the clip alternative of Value, which is all that binding checks.
const Value kClip = fs::ClipPtr();  // a clip value; the binder never looks inside
Value Int(int64_t v) {
    return v;
}
Value Dec(double v, const char* text) {
    return fs::Decimal{v, text};
}
Value Str(const char* s) {
    return std::string(s);
}

struct CallCase {
    const char* function;
    std::vector<Value> positional;
    fs::NamedValues named;
    // true passes kClip as last; false passes nullptr.
    bool lastIsSet;
    const char* expected;  // what was bound, or the message
};

// gtest prints a failing case as its function and expected text.
void PrintTo(const CallCase& c, std::ostream* os) {
    *os << c.function << " -> " << c.expected;
}

class BinderTest : public ::testing::TestWithParam<CallCase> {};

TEST_P(BinderTest, BindsOrNamesTheProblem) {
    const CallCase& c = GetParam();
    std::string got;
    try {
        // Describe returns a string, so std::get<std::string> yields the bound text.
        got = std::get<std::string>(
            Table().Call(c.function, c.positional, c.named, c.lastIsSet ? &kClip : nullptr, {}));
    } catch (const fs::FrameServerError& e) {
        got = std::string("error: ") + e.what();
    }
    EXPECT_EQ(got, c.expected);
}

// "resize" finds Resize despite letter case. Counts leave out the clip, so {kClip, 640} reports 1.
// 1 << 31 is 2147483648, one past the largest signed 32-bit value, so it is out of range.
INSTANTIATE_TEST_SUITE_P(
    Calls, BinderTest,
    ::testing::Values(
        // All given, positional; optional ones left out; letter case of the name ignored.
        CallCase{"Resize",
                 {kClip, Int(640), Int(480), Dec(1.5, "1.5"), Int(2)},
                 {},
                 false,
                 "clip 640 480 1.5 2"},
        CallCase{"resize", {kClip, Int(640), Int(480)}, {}, false, "clip 640 480 - -"},
        // last stands in for a clip left out, when the call allows it.
        CallCase{"Resize", {Int(640), Int(480)}, {}, true, "clip 640 480 - -"},
        CallCase{"Resize",
                 {Int(640), Int(480)},
                 {},
                 false,
                 "error: Resize: no clip to work on (\"last\" is not set)"},
        // Named arguments, any letter case, also skipping an optional one.
        CallCase{"Resize",
                 {kClip, Int(640)},
                 {{"Height", Int(480)}, {"top", Int(3)}},
                 false,
                 "clip 640 480 - 3"},
        CallCase{"Resize",
                 {kClip, Int(640), Int(480)},
                 {{"bottom", Int(3)}},
                 false,
                 "error: Resize: there is no argument named 'bottom'"},
        CallCase{"Resize",
                 {kClip, Int(640), Int(480)},
                 {{"width", Int(3)}},
                 false,
                 "error: Resize: the width is given twice"},
        CallCase{"Resize",
                 {kClip, Int(640)},
                 {{"left", Int(3)}},
                 false,
                 "error: Resize: height is missing"},
        // Counts, the clip not counted.
        CallCase{
            "Resize", {kClip, Int(640)}, {}, false, "error: Resize: wrong number of arguments (1)"},
        CallCase{"Resize",
                 {kClip, Int(1), Int(2), Int(3), Int(4), Int(5)},
                 {},
                 false,
                 "error: Resize: wrong number of arguments (5)"},
        // Types, first to last, named by label; ints must fit 32 bits; a float takes an int.
        CallCase{"Resize",
                 {kClip, Str("a"), Dec(1, "1.0")},
                 {},
                 false,
                 "error: Resize: the width must be an integer, not a string"},
        CallCase{"Resize",
                 {kClip, Int(640), Int(480), kClip},
                 {},
                 false,
                 "error: Resize: left must be a number, not a clip"},
        CallCase{"Resize",
                 {kClip, Int(640), Int(int64_t{1} << 31)},
                 {},
                 false,
                 "error: Resize: height is out of range"},
        CallCase{
            "Flag", {Int(1)}, {}, false, "error: Flag: on must be true or false, not an integer"},
        CallCase{"Flag", {true}, {}, true, "true"},
        // A usage text replaces the count and type messages.
        CallCase{"Open", {Str("a.avi")}, {}, true, "\"a.avi\""},
        CallCase{"Open", {}, {}, true, "error: Open: expected one file name"},
        CallCase{"Open", {kClip}, {}, true, "error: Open: expected one file name"},
        // Overloads by count.
        CallCase{"Rate", {kClip, Dec(29.97, "29.970")}, {}, false, "clip 29.970"},
        CallCase{"Rate", {kClip, Int(30000), Int(1001)}, {}, false, "clip 30000 1001"},
        CallCase{"Rate",
                 {kClip, Dec(1, "1.0"), Int(1001)},
                 {},
                 false,
                 "error: Rate: num must be an integer, not a decimal number"},
        CallCase{"Rate", {kClip}, {}, false, "error: Rate: wrong number of arguments (0)"},
        // Names as written, and unknown functions.
        CallCase{"SIZE", {}, {}, false, "error: SIZE: no clip to work on (\"last\" is not set)"},
        CallCase{"Foo", {}, {}, true, "error: there is no function named 'Foo'"}),
    [](const ::testing::TestParamInfo<CallCase>& info) {
        // Names come from the index because function names repeat across cases.
        return "case" + std::to_string(info.index);
    });

// The frame server's own functions: the messages scripts show, checked before any clip is
// looked at.
TEST(StandardFunctionsTest, CheckArgumentsWithTheirOwnWords) {
    struct Case {
        const char* function;
        std::vector<Value> args;
        const char* message;
    };
    // Crop's 1 << 40 also exceeds 32 bits. A call without last, such as Last(), reports that last
    // is not set.
    const Case cases[] = {
        {"Crop",
         {kClip, Int(0), Str("a"), Int(0), Int(0)},
         "Crop: top must be an integer, not a string"},
        {"Crop",
         {kClip, Int(0), Int(0), Int(0), Int(0), Int(5)},
         "Crop: wrong number of arguments (5)"},
        {"Crop",
         {kClip, Int(0), Int(0), Int(0), Int(int64_t{1} << 40)},
         "Crop: height is out of range"},
        {"Spline64Resize",
         {kClip, Dec(2, "2.0"), Int(2)},
         "Spline64Resize: the width must be an integer, not a decimal number"},
        {"Spline64Resize",
         {kClip, Int(2), Int(2), Str("x")},
         "Spline64Resize: src_left must be a number, not a string"},
        {"Spline64Resize", {kClip, Int(2)}, "Spline64Resize: wrong number of arguments (1)"},
        {"AssumeFPS",
         {kClip, Str("25")},
         "AssumeFPS: the frame rate must be a number, not a string"},
        {"AssumeFPS",
         {kClip, Int(25), Dec(1, "1.0")},
         "AssumeFPS: the denominator must be an integer, not a decimal number"},
        {"AssumeFPS", {kClip, Int(1), Int(2), Int(3)}, "AssumeFPS: wrong number of arguments (3)"},
        {"AviSource", {Int(1)}, "AviSource: expected one file name in double quotes"},
        {"AviSource", {}, "AviSource: expected one file name in double quotes"},
        {"width", {kClip, Int(1)}, "width: wrong number of arguments (1)"},
        {"Last", {}, "Last: no clip to work on (\"last\" is not set)"},
    };
    for (const Case& c : cases) {
        try {
            // No named arguments and no last, so every case must throw before any clip is used.
            fs::FunctionTable::Standard().Call(c.function, c.args, {}, nullptr, {});
            ADD_FAILURE() << "no error: " << c.message;
        } catch (const fs::FrameServerError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(SignatureTest, MalformedSignaturesAreRefused) {
    // An empty signature gives no parameters.
    EXPECT_EQ(fs::ParseSignature("").size(), 0u);
    const auto params = fs::ParseSignature("clip:clip;Width:int=the width;x:float:opt");
    ASSERT_EQ(params.size(), 3u);
    // Names are stored lower-cased, and a parameter with no "=label" is labelled by its name.
    EXPECT_EQ(params[1].name, "width");
    EXPECT_EQ(params[1].label, "the width");
    EXPECT_EQ(params[2].label, "x");
    EXPECT_TRUE(params[2].optional);
    // Refused: a missing type, an unknown type, an unknown flag, a required parameter after an
    // optional one, and an empty name.
    for (const char* bad : {"clip", "a:number", "a:int:maybe", "a:int:opt;b:int", ":int"})
        EXPECT_THROW(fs::ParseSignature(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace tv::test
