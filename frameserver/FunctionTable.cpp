/*
 * Binds a script's calls to the registered functions. Add parses each signature into Parameters
 * and files the result as one more overload under the function's lower-case name. Call finds that
 * name, puts `last` in front when a clip is expected but none comes first, and picks the first
 * overload whose counts fit. It then places positional and named arguments into one slot per
 * parameter, checks presence, type and 32-bit range, and passes the bound Arguments to the
 * factory. Standard builds the one shared table on first use.
 */
#include "frameserver/FunctionTable.h"

#include <cctype>
#include <climits>
#include <stdexcept>

#include "frameserver/filters/Functions.h"

namespace tv::fs {

// The cast to unsigned char keeps std::tolower defined for bytes above 127, which a plain char may
// hold as negative values.
std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

namespace {

// Empty pieces are kept: "a;;b" gives {"a", "", "b"} and "" gives {""}.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t end = s.find(sep, start);
        out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return out;
        start = end + 1;
    }
}

// The number of arguments a call must give at least to fit these parameters.
size_t Required(const std::vector<Parameter>& params) {
    size_t n = 0;
    for (const Parameter& p : params)
        n += p.optional ? 0 : 1;
    return n;
}

// The message part after the label when v does not suit p, or "" when it does.
std::string Mismatch(const Parameter& p, const Value& v) {
    // kFloat accepts whatever IsNumber accepts, so an integer may stand for a number. Each message
    // ends in "not " so that the caller can append TypeName of the value.
    switch (p.type) {
        case Parameter::kClip:
            return std::holds_alternative<ClipPtr>(v) ? "" : " must be a clip, not ";
        case Parameter::kInt:
            return std::holds_alternative<int64_t>(v) ? "" : " must be an integer, not ";
        case Parameter::kFloat:
            return IsNumber(v) ? "" : " must be a number, not ";
        case Parameter::kString:
            return std::holds_alternative<std::string>(v) ? "" : " must be a string, not ";
        case Parameter::kBool:
            return std::holds_alternative<bool>(v) ? "" : " must be true or false, not ";
    }
    return "";
}

}  // namespace

// v.index() is the position of the held alternative in Value, so these cases name Value's
// alternatives in Value's own order.
const char* TypeName(const Value& v) {
    switch (v.index()) {
        case 0:
            return "nothing";
        case 1:
            return "an integer";
        case 2:
            return "a decimal number";
        case 3:
            return "a boolean";
        case 4:
            return "a string";
        case 5:
            return "a clip";
    }
    return "?";
}

// An empty signature means no parameters; without this check Split would yield one empty,
// malformed piece. Worked example: "src_left:float:opt=the left" takes the label "the left" from
// after the '=', leaving "src_left:float:opt", whose three parts give the name "src_left", the
// type kFloat and optional.
std::vector<Parameter> ParseSignature(const std::string& signature) {
    std::vector<Parameter> params;
    if (signature.empty())
        return params;
    for (const std::string& text : Split(signature, ';')) {
        Parameter p;
        std::string spec = text;
        if (const size_t eq = spec.find('='); eq != std::string::npos) {
            p.label = spec.substr(eq + 1);
            spec.erase(eq);
        }
        const std::vector<std::string> parts = Split(spec, ':');
        // Only "name:type" or "name:type:opt" is accepted, with a non-empty name.
        if (parts.size() < 2 || parts.size() > 3 || parts[0].empty() ||
            (parts.size() == 3 && parts[2] != "opt"))
            throw std::invalid_argument("malformed parameter \"" + text + "\"");
        p.name = Lower(parts[0]);
        static const std::pair<const char*, Parameter::Type> kTypes[] = {
            {"clip", Parameter::kClip},
            {"int", Parameter::kInt},
            {"float", Parameter::kFloat},
            {"string", Parameter::kString},
            {"bool", Parameter::kBool}};
        bool known = false;
        for (const auto& [name, type] : kTypes)
            if (parts[1] == name) {
                p.type = type;
                known = true;
            }
        if (!known)
            throw std::invalid_argument("unknown type in \"" + text + "\"");
        p.optional = parts.size() == 3;
        // The default label keeps the letter case written in the table, while the name is lowered
        // for matching.
        if (p.label.empty())
            p.label = parts[0];
        // Optional parameters form the tail, so the required count Call compares against means the
        // leading parameters.
        if (!p.optional && !params.empty() && params.back().optional)
            throw std::invalid_argument("\"" + text + "\" follows an optional parameter");
        params.push_back(std::move(p));
    }
    return params;
}

void FunctionTable::Add(Function f) {
    std::vector<Parameter> params = ParseSignature(f.signature);
    // A second Add under the same name in any letter case appends an overload, and Call tries
    // overloads in the order they were added.
    functions_[Lower(f.name)].push_back({std::move(f), std::move(params)});
}

bool FunctionTable::Has(const std::string& name) const {
    return functions_.count(Lower(name)) != 0;
}

Value FunctionTable::Call(const std::string& written, std::vector<Value> positional,
                          const NamedValues& named, const Value* last, const CallSite& site) const {
    auto it = functions_.find(Lower(written));
    if (it == functions_.end())
        throw FrameServerError("there is no function named '" + written + "'");
    const std::vector<Overload>& overloads = it->second;
    const Function& first = overloads.front().function;
    const std::string shown = first.nameAsWritten ? written : first.name;
    auto fail = [&](const std::string& what) { throw FrameServerError(shown + ": " + what); };

    // A clip left out in front is `last`.
    const bool clipFirst =
        !overloads.front().params.empty() && overloads.front().params[0].type == Parameter::kClip;
    // For Crop(10, 10, 100, 100) with `last` set, the arguments become [last, 10, 10, 100, 100].
    // Only the first overload decides whether a clip comes first.
    if (clipFirst && (positional.empty() || !std::holds_alternative<ClipPtr>(positional[0]))) {
        if (!last || !std::holds_alternative<ClipPtr>(*last))
            fail("no clip to work on (\"last\" is not set)");
        positional.insert(positional.begin(), *last);
    }

    const size_t given = positional.size() + named.size();
    const Overload* match = nullptr;
    // Named arguments count toward `given`, but whether their names exist is checked only after an
    // overload is chosen.
    for (const Overload& o : overloads)
        if (!match && positional.size() <= o.params.size() && given <= o.params.size() &&
            given >= Required(o.params))
            match = &o;
    // The count in the message leaves out the first clip whenever the first parameter is a clip,
    // whether `last` filled it or the call gave it.
    if (!match)
        fail(!first.usage.empty() ? first.usage
                                  : "wrong number of arguments (" +
                                        std::to_string(given - (clipFirst ? 1 : 0)) + ")");
    const std::vector<Parameter>& params = match->params;

    std::vector<Value> values(params.size());
    for (size_t i = 0; i < positional.size(); ++i)
        values[i] = std::move(positional[i]);
    // Names are matched in lower case. A name that lands on a slot already filled, positionally or
    // by an earlier name, is an error.
    for (const auto& [name, value] : named) {
        size_t i = 0;
        while (i < params.size() && params[i].name != Lower(name))
            ++i;
        if (i == params.size())
            fail("there is no argument named '" + name + "'");
        if (!std::holds_alternative<std::monostate>(values[i]))
            fail(params[i].label + " is given twice");
        values[i] = value;
    }
    for (size_t i = 0; i < params.size(); ++i) {
        const Parameter& p = params[i];
        if (std::holds_alternative<std::monostate>(values[i])) {
            if (!p.optional)
                fail(p.label + " is missing");
            continue;
        }
        const std::string mismatch = Mismatch(p, values[i]);
        if (!mismatch.empty())
            fail(!first.usage.empty() ? first.usage : p.label + mismatch + TypeName(values[i]));
        // Arguments::Int narrows to int, so the value must fit 32 bits here.
        if (p.type == Parameter::kInt) {
            const int64_t v = std::get<int64_t>(values[i]);
            if (v < INT32_MIN || v > INT32_MAX)
                fail(p.label + " is out of range");
        }
    }
    return match->function.factory(Arguments(std::move(values)), site);
}

// The function-local static is built once, on the first call, and then shared.
const FunctionTable& FunctionTable::Standard() {
    static const FunctionTable table = [] {
        FunctionTable t;
        AddAviSource(t);
        AddAssumeFps(t);
        AddCrop(t);
        AddSpline64Resize(t);
        AddClipProperties(t);
        return t;
    }();
    return table;
}

}  // namespace tv::fs
