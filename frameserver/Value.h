#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "frameserver/Clip.h"

namespace tv::fs {

// A decimal number of a script. A literal keeps the text it was written as, so that a frame
// rate such as 29.970 can be read as the exact fraction 2997/100; a computed one has no text.
struct Decimal {
    double value = 0;
    std::string text;
};

// A value of the script language: nothing, an integer, a decimal, a boolean, a string or a clip.
using Value = std::variant<std::monostate, int64_t, Decimal, bool, std::string, ClipPtr>;

// How messages name the type of v: "an integer", "a clip", ...
const char* TypeName(const Value& v);

inline bool IsNumber(const Value& v) {
    return std::holds_alternative<int64_t>(v) || std::holds_alternative<Decimal>(v);
}

// An integer or a decimal as a double; v must be a number.
inline double AsDouble(const Value& v) {
    if (const int64_t* i = std::get_if<int64_t>(&v))
        return static_cast<double>(*i);
    return std::get<Decimal>(v).value;
}

}  // namespace tv::fs
