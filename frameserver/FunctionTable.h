#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "frameserver/Value.h"

namespace tv::fs {

// Names in scripts (functions, parameters, keywords) are matched without regard to letter case,
// by their lower-case form.
std::string Lower(std::string s);

// The functions a script may call, each with a signature that one binder checks calls against.
//
// A signature lists the parameters in order, separated by ';'. A parameter is
//     name:type[:opt][=label]
// with type one of clip, int, float, string, bool; ":opt" marks a parameter that may be left
// out (only at the end, or by naming the ones after it), and the label is how messages name it
// (its name by default). For example
//     "clip:clip;width:int=the width;height:int=the height;src_left:float:opt"
//
// The binder checks, in this order, with the same messages for every function:
//  - a function whose first parameter is a clip works on `last` when the call gives no clip
//    first: "Crop: no clip to work on ("last" is not set)";
//  - the count: "Crop: wrong number of arguments (5)" (a first clip not counted);
//  - each argument's type, first to last: "Crop: left must be an integer, not a string",
//    "AssumeFPS: the frame rate must be a number, not a clip"; an int must fit 32 bits:
//    "Crop: left is out of range".
// A function may have several signatures (overloads); a call takes the first whose parameter
// count fits. A function with a usage text reports every count or type error as "Name: usage".

struct Parameter {
    enum Type { kClip, kInt, kFloat, kString, kBool };
    std::string name;  // lower case
    Type type = kInt;
    bool optional = false;
    std::string label;  // how messages name it
};

// The parameters of a signature. Throws std::invalid_argument for a malformed one (a mistake
// in the table, not in a script).
std::vector<Parameter> ParseSignature(const std::string& signature);

// The arguments of one call, bound to the parameters of the signature it matched.
class Arguments {
  public:
    explicit Arguments(std::vector<Value> values) : values_(std::move(values)) {}

    // Whether parameter i was given (optional ones may not be).
    bool Has(size_t i) const { return !std::holds_alternative<std::monostate>(values_[i]); }
    const Value& operator[](size_t i) const { return values_[i]; }
    size_t Size() const { return values_.size(); }

    // Parameter i as its checked type; Number returns fallback when an optional one is missing.
    const ClipPtr& Clip(size_t i) const { return std::get<ClipPtr>(values_[i]); }
    int Int(size_t i) const { return static_cast<int>(std::get<int64_t>(values_[i])); }
    double Number(size_t i, double fallback = 0) const {
        return Has(i) ? AsDouble(values_[i]) : fallback;
    }
    const std::string& String(size_t i) const { return std::get<std::string>(values_[i]); }
    bool Bool(size_t i) const { return std::get<bool>(values_[i]); }

  private:
    std::vector<Value> values_;  // one per parameter, std::monostate when left out
};

// Where a call is made: the folder that relative paths start from ("" or ending with '/').
struct CallSite {
    std::string dir;
};

using Factory = std::function<Value(const Arguments&, const CallSite&)>;

struct Function {
    std::string name;       // as messages write it: "Spline64Resize"
    std::string signature;  // see above
    Factory factory;
    std::string usage = {};      // replaces count and type messages when not empty
    bool nameAsWritten = false;  // messages name the function as the script wrote it
};

// Arguments given by name in a call: (name, value), in the order written.
using NamedValues = std::vector<std::pair<std::string, Value>>;

class FunctionTable {
  public:
    // Adds f, or a further signature of a function already there. Throws std::invalid_argument
    // for a malformed signature.
    void Add(Function f);

    // Whether a function of that name (any letter case) exists.
    bool Has(const std::string& name) const;

    // Calls the function a script calls as `written`. last is the clip that stands in when the
    // call gives none (nullptr: none may stand in, as for a.f()). Throws FrameServerError with
    // the messages above, "there is no function named 'Foo'", or the factory's own.
    Value Call(const std::string& written, std::vector<Value> positional, const NamedValues& named,
               const Value* last, const CallSite& site) const;

    // The frame server's functions: AviSource, AssumeFPS, Crop, Spline64Resize and the clip
    // properties Width, Height, FrameCount and Last.
    static const FunctionTable& Standard();

  private:
    struct Overload {
        Function function;
        std::vector<Parameter> params;
    };
    std::map<std::string, std::vector<Overload>> functions_;  // by lower-case name
};

}  // namespace tv::fs
