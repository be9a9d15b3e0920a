#include "frameserver/Script.h"

#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "frameserver/AviSource.h"
#include "frameserver/Filters.h"

// The script language: one statement a line ("name = expression", or an expression that
// becomes the new `last` when it is a clip), "#" comments, integers, decimals, strings, booleans,
// + - * / % and unary minus, comparisons, && || !, ?:, calls f(a, b) and method calls a.f(b)
// or a.f, where a clip argument left out is `last`.

namespace tv::fs {

namespace {

struct Value {
    enum Type { kVoid, kInt, kFloat, kBool, kString, kClip } type = kVoid;
    int64_t i = 0;
    double f = 0;
    bool b = false;
    std::string s;  // a string, or the literal text a decimal was written as
    ClipPtr clip;

    static Value Int(int64_t v) {
        Value x;
        x.type = kInt;
        x.i = v;
        return x;
    }
    static Value Float(double v, std::string text = {}) {
        Value x;
        x.type = kFloat;
        x.f = v;
        x.s = std::move(text);
        return x;
    }
    static Value Bool(bool v) {
        Value x;
        x.type = kBool;
        x.b = v;
        return x;
    }
    static Value String(std::string v) {
        Value x;
        x.type = kString;
        x.s = std::move(v);
        return x;
    }
    static Value Of(ClipPtr c) {
        Value x;
        x.type = kClip;
        x.clip = std::move(c);
        return x;
    }
    bool IsNumber() const { return type == kInt || type == kFloat; }
    double AsDouble() const { return type == kInt ? static_cast<double>(i) : f; }
};

const char* TypeName(Value::Type t) {
    switch (t) {
        case Value::kVoid:
            return "nothing";
        case Value::kInt:
            return "an integer";
        case Value::kFloat:
            return "a decimal number";
        case Value::kBool:
            return "a boolean";
        case Value::kString:
            return "a string";
        case Value::kClip:
            return "a clip";
    }
    return "?";
}

std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Token {
    enum Kind { kEnd, kNumber, kString, kName, kOp } kind = kEnd;
    std::string text;
};

std::vector<Token> Tokenize(const std::string& line) {
    std::vector<Token> out;
    size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '#') {
            break;
        } else if (c == '"') {
            size_t end = line.find('"', i + 1);
            if (end == std::string::npos)
                throw FrameServerError("a string has no closing quote");
            out.push_back({Token::kString, line.substr(i + 1, end - i - 1)});
            i = end + 1;
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   (c == '.' && i + 1 < line.size() &&
                    std::isdigit(static_cast<unsigned char>(line[i + 1])))) {
            size_t j = i;
            while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j])))
                ++j;
            if (j < line.size() && line[j] == '.' && j + 1 < line.size() &&
                std::isdigit(static_cast<unsigned char>(line[j + 1]))) {
                ++j;
                while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j])))
                    ++j;
            }
            out.push_back({Token::kNumber, line.substr(i, j - i)});
            i = j;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t j = i;
            while (j < line.size() &&
                   (std::isalnum(static_cast<unsigned char>(line[j])) || line[j] == '_'))
                ++j;
            out.push_back({Token::kName, line.substr(i, j - i)});
            i = j;
        } else {
            static const char* two[] = {"==", "!=", "<>", ">=", "<=", "&&", "||"};
            std::string op(1, c);
            for (const char* t : two)
                if (line.compare(i, 2, t) == 0)
                    op = t;
            if (op.size() == 1 && std::string("+-*/%?:(),.=<>!").find(c) == std::string::npos)
                throw FrameServerError(std::string("unexpected character '") + c + "'");
            out.push_back({Token::kOp, op});
            i += op.size();
        }
    }
    out.push_back({Token::kEnd, ""});
    return out;
}

class Evaluator {
  public:
    explicit Evaluator(std::string dir) : dir_(std::move(dir)) {}

    // Runs one statement line; an empty line does nothing.
    void Statement(const std::string& line) {
        toks_ = Tokenize(line);
        pos_ = 0;
        if (Peek().kind == Token::kEnd)
            return;
        if (Peek().kind == Token::kName && Lower(Peek().text) == "return") {
            ++pos_;
            Value v = Expression();
            ExpectEnd();
            result_ = v;
            returned_ = true;
            return;
        }
        if (Peek().kind == Token::kName && toks_[1].kind == Token::kOp && toks_[1].text == "=") {
            std::string name = Lower(Peek().text);
            pos_ = 2;
            Value v = Expression();
            ExpectEnd();
            if (v.type == Value::kVoid)
                throw FrameServerError("nothing to assign to " + name);
            vars_[name] = v;
            resultIsLast_ = true;
            return;
        }
        Value v = Expression();
        ExpectEnd();
        if (v.type == Value::kClip)
            vars_["last"] = v;
        result_ = v;
        resultIsLast_ = false;
    }

    bool Returned() const { return returned_; }

    ClipPtr Result() const {
        Value v = result_;
        if (!returned_ && resultIsLast_) {
            auto it = vars_.find("last");
            v = it == vars_.end() ? Value() : it->second;
        }
        if (v.type != Value::kClip)
            throw FrameServerError("the script's result is " + std::string(TypeName(v.type)) +
                                   ", not a video clip");
        return v.clip;
    }

  private:
    const Token& Peek() const { return toks_[pos_]; }
    bool IsOp(const char* op) const { return Peek().kind == Token::kOp && Peek().text == op; }
    bool Accept(const char* op) {
        if (!IsOp(op))
            return false;
        ++pos_;
        return true;
    }
    void Expect(const char* op) {
        if (!Accept(op))
            throw FrameServerError(std::string("expected '") + op + "' " + Where());
    }
    void ExpectEnd() {
        if (Peek().kind != Token::kEnd)
            throw FrameServerError("unexpected " + Where());
    }
    std::string Where() const {
        return Peek().kind == Token::kEnd ? "at the end of the line" : "at '" + Peek().text + "'";
    }

    Value Expression() {
        Value c = Or();
        if (!Accept("?"))
            return c;
        if (c.type != Value::kBool)
            throw FrameServerError("the condition before '?' is not true or false");
        Value a = Expression();
        Expect(":");
        Value b = Expression();
        return c.b ? a : b;
    }

    Value Or() {
        Value a = And();
        while (Accept("||")) {
            Value b = And();
            a = Value::Bool(Truth(a, "||") || Truth(b, "||"));
        }
        return a;
    }

    Value And() {
        Value a = Comparison();
        while (Accept("&&")) {
            Value b = Comparison();
            a = Value::Bool(Truth(a, "&&") && Truth(b, "&&"));
        }
        return a;
    }

    static bool Truth(const Value& v, const char* op) {
        if (v.type != Value::kBool)
            throw FrameServerError(std::string("'") + op + "' needs true or false, not " +
                                   TypeName(v.type));
        return v.b;
    }

    Value Comparison() {
        Value a = Sum();
        for (;;) {
            std::string op;
            for (const char* o : {"==", "!=", "<>", ">=", "<=", ">", "<"})
                if (IsOp(o))
                    op = o;
            if (op.empty())
                return a;
            ++pos_;
            Value b = Sum();
            a = Value::Bool(Compare(a, b, op));
        }
    }

    static bool Compare(const Value& a, const Value& b, const std::string& op) {
        int c;
        if (a.IsNumber() && b.IsNumber()) {
            if (a.type == Value::kInt && b.type == Value::kInt)
                c = a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
            else
                c = a.AsDouble() < b.AsDouble() ? -1 : a.AsDouble() > b.AsDouble() ? 1 : 0;
        } else if (a.type == Value::kString && b.type == Value::kString) {
            std::string x = Lower(a.s), y = Lower(b.s);
            c = x < y ? -1 : x > y ? 1 : 0;
        } else if (a.type == Value::kBool && b.type == Value::kBool &&
                   (op == "==" || op == "!=" || op == "<>")) {
            c = a.b == b.b ? 0 : 1;
        } else {
            throw FrameServerError("cannot compare " + std::string(TypeName(a.type)) + " with " +
                                   TypeName(b.type));
        }
        if (op == "==")
            return c == 0;
        if (op == "!=" || op == "<>")
            return c != 0;
        if (op == ">")
            return c > 0;
        if (op == "<")
            return c < 0;
        if (op == ">=")
            return c >= 0;
        return c <= 0;
    }

    Value Sum() {
        Value a = Product();
        for (;;) {
            if (Accept("+")) {
                Value b = Product();
                if (a.type == Value::kString && b.type == Value::kString)
                    a = Value::String(a.s + b.s);
                else
                    a = Arith(a, b, '+');
            } else if (Accept("-")) {
                a = Arith(a, Product(), '-');
            } else {
                return a;
            }
        }
    }

    Value Product() {
        Value a = Unary();
        for (;;) {
            char op = IsOp("*") ? '*' : IsOp("/") ? '/' : IsOp("%") ? '%' : 0;
            if (!op)
                return a;
            ++pos_;
            a = Arith(a, Unary(), op);
        }
    }

    static Value Arith(const Value& a, const Value& b, char op) {
        if (!a.IsNumber() || !b.IsNumber())
            throw FrameServerError(std::string("'") + op + "' needs numbers, not " +
                                   TypeName(a.type) + " and " + TypeName(b.type));
        if (a.type == Value::kInt && b.type == Value::kInt) {
            const int64_t x = a.i, y = b.i;
            switch (op) {
                case '+':
                    return Value::Int(x + y);
                case '-':
                    return Value::Int(x - y);
                case '*':
                    return Value::Int(x * y);
                default:
                    if (y == 0)
                        throw FrameServerError("division by zero");
                    return Value::Int(op == '/' ? x / y : x % y);
            }
        }
        const double x = a.AsDouble(), y = b.AsDouble();
        switch (op) {
            case '+':
                return Value::Float(x + y);
            case '-':
                return Value::Float(x - y);
            case '*':
                return Value::Float(x * y);
            case '/':
                return Value::Float(x / y);
            default:
                return Value::Float(std::fmod(x, y));
        }
    }

    Value Unary() {
        if (Accept("-")) {
            Value v = Unary();
            if (v.type == Value::kInt)
                return Value::Int(-v.i);
            if (v.type == Value::kFloat)
                return Value::Float(-v.f);
            throw FrameServerError("unary '-' needs a number, not " +
                                   std::string(TypeName(v.type)));
        }
        if (Accept("+"))
            return Unary();
        if (Accept("!"))
            return Value::Bool(!Truth(Unary(), "!"));
        return Postfix();
    }

    Value Postfix() {
        Value v = Primary();
        while (Accept(".")) {
            if (Peek().kind != Token::kName)
                throw FrameServerError("expected a function name after '.' " + Where());
            std::string name = Peek().text;
            ++pos_;
            std::vector<Value> args{v};
            if (Accept("("))
                Arguments(&args);
            v = Call(name, args, false);
        }
        return v;
    }

    void Arguments(std::vector<Value>* args) {
        if (Accept(")"))
            return;
        for (;;) {
            args->push_back(Expression());
            if (Accept(")"))
                return;
            Expect(",");
        }
    }

    Value Primary() {
        const Token t = Peek();
        if (t.kind == Token::kNumber) {
            ++pos_;
            if (t.text.find('.') != std::string::npos)
                return Value::Float(std::stod(t.text), t.text);
            errno = 0;
            long long v = std::strtoll(t.text.c_str(), nullptr, 10);
            if (errno == ERANGE)
                throw FrameServerError("the number " + t.text + " is too large");
            return Value::Int(v);
        }
        if (t.kind == Token::kString) {
            ++pos_;
            return Value::String(t.text);
        }
        if (Accept("(")) {
            Value v = Expression();
            Expect(")");
            return v;
        }
        if (t.kind == Token::kName) {
            ++pos_;
            const std::string name = Lower(t.text);
            if (name == "true" || name == "yes")
                return Value::Bool(true);
            if (name == "false" || name == "no")
                return Value::Bool(false);
            if (IsOp("(")) {
                ++pos_;
                std::vector<Value> args;
                Arguments(&args);
                return Call(t.text, args, true);
            }
            auto it = vars_.find(name);
            if (it != vars_.end())
                return it->second;
            if (IsFunction(name))
                return Call(t.text, {}, true);
            throw FrameServerError("I don't know what '" + t.text + "' means");
        }
        throw FrameServerError("unexpected " + Where());
    }

    static bool IsFunction(const std::string& lower) {
        for (const char* f : {"avisource", "assumefps", "spline64resize", "crop", "width", "height",
                              "framecount", "last"})
            if (lower == f)
                return true;
        return false;
    }

    // A filter's first argument is a clip; when the call leaves it out, `last` stands there.
    void WithClip(const std::string& name, std::vector<Value>* args, bool mayAddLast) {
        if (!args->empty() && (*args)[0].type == Value::kClip)
            return;
        auto it = vars_.find("last");
        if (!mayAddLast || it == vars_.end() || it->second.type != Value::kClip)
            throw FrameServerError(name + ": no clip to work on (\"last\" is not set)");
        args->insert(args->begin(), it->second);
    }

    static int64_t IntArg(const std::string& fn, const std::vector<Value>& args, size_t i,
                          const char* what) {
        if (args[i].type != Value::kInt)
            throw FrameServerError(fn + ": " + what + " must be an integer, not " +
                                   TypeName(args[i].type));
        if (args[i].i < INT32_MIN || args[i].i > INT32_MAX)
            throw FrameServerError(fn + ": " + what + " is out of range");
        return args[i].i;
    }

    static double NumArg(const std::string& fn, const std::vector<Value>& args, size_t i,
                         const char* what) {
        if (!args[i].IsNumber())
            throw FrameServerError(fn + ": " + what + " must be a number, not " +
                                   TypeName(args[i].type));
        return args[i].AsDouble();
    }

    static void Count(const std::string& fn, const std::vector<Value>& args, size_t min,
                      size_t max) {
        if (args.size() < min || args.size() > max)
            throw FrameServerError(fn + ": wrong number of arguments (" +
                                   std::to_string(args.size() - 1) + ")");
    }

    Value Call(const std::string& shown, std::vector<Value> args, bool mayAddLast) {
        const std::string name = Lower(shown);
        if (name == "avisource") {
            if (args.size() != 1 || args[0].type != Value::kString)
                throw FrameServerError("AviSource: expected one file name in double quotes");
            std::string path = args[0].s;
            if (!path.empty() && path[0] != '/')
                path = dir_ + path;
            if (path.size() > 4 && Lower(path.substr(path.size() - 4)) == ".avs") {
                struct Depth {
                    Depth() { ++depth_; }
                    ~Depth() { --depth_; }
                } guard;
                if (depth_ > 8)
                    throw FrameServerError("AviSource: scripts open each other in a loop");
                return Value::Of(LoadScript(path));
            }
            try {
                return Value::Of(OpenAviSource(path));
            } catch (const FrameServerError& e) {
                throw FrameServerError(std::string("AviSource: ") + e.what());
            }
        }
        if (name == "last") {
            WithClip(shown, &args, mayAddLast);
            Count(shown, args, 1, 1);
            return args[0];
        }
        if (name == "width" || name == "height" || name == "framecount") {
            WithClip(shown, &args, mayAddLast);
            Count(shown, args, 1, 1);
            const VideoInfo& v = args[0].clip->Video();
            return Value::Int(name == "width"    ? v.width
                              : name == "height" ? v.height
                                                 : v.frameCount);
        }
        if (name == "assumefps") {
            WithClip("AssumeFPS", &args, mayAddLast);
            Count("AssumeFPS", args, 2, 3);
            int64_t num = 0, den = 1;
            if (args.size() == 3) {
                num = IntArg("AssumeFPS", args, 1, "the numerator");
                den = IntArg("AssumeFPS", args, 2, "the denominator");
            } else if (args[1].type == Value::kInt) {
                num = args[1].i;
            } else if (args[1].type == Value::kFloat) {
                // The decimal as written is the exact rate: 29.970 is 2997/100.
                if (args[1].s.empty() || !FpsFromDecimal(args[1].s, &num, &den)) {
                    const double f = args[1].f;
                    if (!(f > 0) || f > 1e6)
                        throw FrameServerError("AssumeFPS: the frame rate must be positive");
                    den = 1000000;
                    num = std::llround(f * den);
                }
            } else {
                throw FrameServerError("AssumeFPS: the frame rate must be a number, not " +
                                       std::string(TypeName(args[1].type)));
            }
            return Value::Of(AssumeFPS(args[0].clip, num, den));
        }
        if (name == "crop") {
            WithClip("Crop", &args, mayAddLast);
            Count("Crop", args, 5, 5);
            return Value::Of(Crop(args[0].clip, IntArg("Crop", args, 1, "left"),
                                  IntArg("Crop", args, 2, "top"), IntArg("Crop", args, 3, "width"),
                                  IntArg("Crop", args, 4, "height")));
        }
        if (name == "spline64resize") {
            const std::string fn = "Spline64Resize";
            WithClip(fn, &args, mayAddLast);
            Count(fn, args, 3, 7);
            double src[4] = {0, 0, 0, 0};
            const char* names[4] = {"src_left", "src_top", "src_width", "src_height"};
            for (size_t i = 3; i < args.size(); ++i)
                src[i - 3] = NumArg(fn, args, i, names[i - 3]);
            return Value::Of(Spline64Resize(args[0].clip,
                                            static_cast<int>(IntArg(fn, args, 1, "the width")),
                                            static_cast<int>(IntArg(fn, args, 2, "the height")),
                                            src[0], src[1], src[2], src[3]));
        }
        throw FrameServerError("there is no function named '" + shown + "'");
    }

    std::string dir_;
    std::vector<Token> toks_;
    size_t pos_ = 0;
    std::map<std::string, Value> vars_;
    Value result_;
    bool resultIsLast_ = true;
    bool returned_ = false;
    static inline thread_local int depth_ = 0;
};

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

ClipPtr EvaluateScript(const std::string& text, const std::string& name, const std::string& dir) {
    Evaluator ev(dir.empty() || dir.back() == '/' ? dir : dir + "/");
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (!ev.Returned() && std::getline(in, line)) {
        ++number;
        if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line.erase(0, 3);
        try {
            ev.Statement(line);
        } catch (const FrameServerError& e) {
            throw FrameServerError(name + ", line " + std::to_string(number) + ": " + e.what());
        }
    }
    try {
        return ev.Result();
    } catch (const FrameServerError& e) {
        throw FrameServerError(name + ": " + e.what());
    }
}

ClipPtr LoadScript(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw FrameServerError("cannot open the script \"" + path + "\"");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw FrameServerError("cannot read the script \"" + path + "\"");
    return EvaluateScript(text.str(), BaseName(path), DirName(path));
}

}  // namespace tv::fs
