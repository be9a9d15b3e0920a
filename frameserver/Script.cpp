/*
 * Evaluates the script language one line at a time. EvaluateScript splits the text into lines;
 * Evaluator::Statement tokenizes each line and parses it by recursive descent, computing values
 * while it reads. Variables, `last` among them, persist in the Evaluator from line to line, and
 * calls go through FunctionTable::Standard with the script's folder as call site. After the last
 * line, or after a return, Result picks the script's clip. LoadScript reads the file and, when the
 * cache settings ask for it, records the source files opened during evaluation, digests them and
 * wraps the clip with WithFrameCache.
 */
#include "frameserver/Script.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "frameserver/FrameCache.h"
#include "frameserver/FunctionTable.h"
#include "frameserver/Value.h"

// The script language: one statement a line ("name = expression", or an expression that
// becomes the new `last` when it is a clip), "#" comments, integers, decimals, strings, booleans,
// + - * / % and unary minus, comparisons, && || !, ?:, calls f(a, b) and method calls a.f(b)
// or a.f, where a clip argument left out is `last`. The functions and the checks of their
// arguments are those of FunctionTable::Standard().

namespace tv::fs {

namespace {

// Limits that keep a hostile or broken script from taking the stack, the memory or the time:
// the scripts the job writes are a few short lines.
constexpr size_t kMaxScriptBytes = 1 << 20;
// A longer line is refused before it is tokenized.
constexpr size_t kMaxLineBytes = 64 * 1024;
// This counts the whole literal, '.' included; the message quotes only its first 20 characters.
constexpr size_t kMaxNumberDigits = 40;
constexpr size_t kMaxStringBytes = 64 * 1024;
// Nesting counts one level for each Expression and for each unary operator in a chain.
constexpr int kMaxNesting = 100;

// text holds a string's content without quotes, a number's characters, a name as written, or an
// operator. kEnd is always last, so Peek never reads past the vector.
struct Token {
    enum Kind { kEnd, kNumber, kString, kName, kOp } kind = kEnd;
    std::string text;
};

// A string has no escapes and ends at the next '"', so a '#' inside one stays text; a '#' outside
// a string ends the line. A '.' starts a number only before a digit, so "3.Width" reads as the
// number 3, '.', then the name Width, and ".5" is one number.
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
            if (j - i > kMaxNumberDigits)
                throw FrameServerError("the number " + line.substr(i, 20) + "... is too long");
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
            // The two-character operators are tried first, so "<=" is one token, not '<' then '='.
            // A lone '&' or '|' is an unexpected character.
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
    explicit Evaluator(std::string dir) : site_{std::move(dir)} {}

    // Runs one statement line; an empty line does nothing.
    void Statement(const std::string& line) {
        toks_ = Tokenize(line);
        pos_ = 0;
        if (Peek().kind == Token::kEnd)
            return;
        // "return" matches in any letter case. Setting returned_ makes EvaluateScript stop
        // reading, so later lines are never tokenized.
        if (Peek().kind == Token::kName && Lower(Peek().text) == "return") {
            ++pos_;
            Value v = Expression();
            ExpectEnd();
            result_ = v;
            returned_ = true;
            return;
        }
        // The kEnd sentinel makes toks_[1] exist whenever the first token is a name. "==" is a
        // single token, so "x == 1" is not mistaken for an assignment.
        if (Peek().kind == Token::kName && toks_[1].kind == Token::kOp && toks_[1].text == "=") {
            std::string name = Lower(Peek().text);
            pos_ = 2;
            Value v = Expression();
            ExpectEnd();
            // An assignment needs a value; a call whose result is nothing is refused here.
            if (std::holds_alternative<std::monostate>(v))
                throw FrameServerError("nothing to assign to " + name);
            vars_[name] = v;
            // After an assignment, the script's result goes back to being `last`.
            resultIsLast_ = true;
            return;
        }
        Value v = Expression();
        ExpectEnd();
        // Any value becomes the result, but only a clip becomes `last`. A script that ends on the
        // line "3" therefore fails in Result even when `last` holds a clip.
        if (std::holds_alternative<ClipPtr>(v))
            vars_["last"] = v;
        result_ = v;
        resultIsLast_ = false;
    }

    bool Returned() const { return returned_; }

    // The result is the returned value after a return; otherwise `last` if the final statement was
    // an assignment (or there was none), else the value of the final expression. Anything but a
    // clip fails, so an empty script reports "nothing".
    ClipPtr Result() const {
        Value v = result_;
        if (!returned_ && resultIsLast_) {
            auto it = vars_.find("last");
            v = it == vars_.end() ? Value() : it->second;
        }
        if (!std::holds_alternative<ClipPtr>(v))
            throw FrameServerError("the script's result is " + std::string(TypeName(v)) +
                                   ", not a video clip");
        return std::get<ClipPtr>(v);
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

    // Parsing and evaluating go together; a part whose value is not needed (the branch of ?:
    // that is not taken, the right side of && or || once the left decides) is only parsed, so
    // that what it would compute, say a division by zero, never runs.
    class Skipping {
      public:
        // Skipping can only be added, never lifted, inside a part already skipped; the destructor
        // restores the earlier state even when an exception leaves the scope.
        Skipping(Evaluator& ev, bool skip) : ev_(ev), was_(ev.skip_) { ev.skip_ = was_ || skip; }
        ~Skipping() { ev_.skip_ = was_; }
        Skipping(const Skipping&) = delete;
        Skipping& operator=(const Skipping&) = delete;

      private:
        Evaluator& ev_;
        bool was_;
    };

    // Counts how deep the expression being read is nested (brackets, argument lists, ?:, chains
    // of unary operators); the parser recurses once per level.
    class Nesting {
      public:
        // The count is checked on entry, so the limit is hit before any deeper recursion.
        explicit Nesting(Evaluator& ev) : ev_(ev) {
            if (++ev_.nesting_ > kMaxNesting)
                throw FrameServerError("the expression is nested more than " +
                                       std::to_string(kMaxNesting) + " levels deep");
        }
        ~Nesting() { --ev_.nesting_; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;

      private:
        Evaluator& ev_;
    };

    Value Expression() {
        Nesting nesting(*this);
        Value c = Or();
        if (!Accept("?"))
            return c;
        bool choice = false;
        // The condition's type is checked only when its value matters. When skipping, choice stays
        // false and both branches are only parsed.
        if (!skip_) {
            if (!std::holds_alternative<bool>(c))
                throw FrameServerError("the condition before '?' is not true or false");
            choice = std::get<bool>(c);
        }
        Value a, b;
        {
            Skipping s(*this, !choice);
            // Each branch is a full Expression, so ?: groups to the right: a ? b : c ? d : e reads
            // as a ? b : (c ? d : e). In x > 0 ? 10 / x : 0, the division never runs when x is 0.
            a = Expression();
        }
        Expect(":");
        {
            Skipping s(*this, choice);
            b = Expression();
        }
        return choice ? a : b;
    }

    Value Or() {
        Value a = And();
        while (Accept("||")) {
            // The left side decides || only when it is true. Then the right side is only parsed
            // and the result is true; otherwise the result is the right side's truth value.
            const bool decided = !skip_ && Truth(a, "||");
            Skipping s(*this, decided);
            Value b = And();
            if (!skip_)
                a = Truth(b, "||");
            else if (decided)
                a = true;
        }
        return a;
    }

    Value And() {
        Value a = Comparison();
        while (Accept("&&")) {
            // The left side decides && only when it is false. Then the right side is only parsed
            // and the result is false. Without an operator, a value of any type passes through
            // unchanged.
            const bool decided = !skip_ && !Truth(a, "&&");
            Skipping s(*this, decided);
            Value b = Comparison();
            if (!skip_)
                a = Truth(b, "&&");
            else if (decided)
                a = false;
        }
        return a;
    }

    static bool Truth(const Value& v, const char* op) {
        if (const bool* b = std::get_if<bool>(&v))
            return *b;
        throw FrameServerError(std::string("'") + op + "' needs true or false, not " + TypeName(v));
    }

    Value Comparison() {
        Value a = Sum();
        for (;;) {
            std::string op;
            // Tokens are whole operators, so the order of this list does not matter.
            for (const char* o : {"==", "!=", "<>", ">=", "<=", ">", "<"})
                if (IsOp(o))
                    op = o;
            if (op.empty())
                return a;
            // Comparisons chain from the left: a == b == c compares the boolean result of a == b
            // with c.
            ++pos_;
            Value b = Sum();
            if (!skip_)
                a = Compare(a, b, op);
        }
    }

    static bool Compare(const Value& a, const Value& b, const std::string& op) {
        int c;
        const auto* ai = std::get_if<int64_t>(&a);
        const auto* bi = std::get_if<int64_t>(&b);
        const auto* as = std::get_if<std::string>(&a);
        const auto* bs = std::get_if<std::string>(&b);
        const auto* ab = std::get_if<bool>(&a);
        const auto* bb = std::get_if<bool>(&b);
        // Two integers compare exactly as int64_t; a mixed pair compares as doubles.
        if (IsNumber(a) && IsNumber(b)) {
            if (ai && bi)
                c = *ai < *bi ? -1 : *ai > *bi ? 1 : 0;
            else
                c = AsDouble(a) < AsDouble(b) ? -1 : AsDouble(a) > AsDouble(b) ? 1 : 0;
        } else if (as && bs) {
            // Strings compare without regard to letter case: "ABC" == "abc" is true.
            std::string x = Lower(*as), y = Lower(*bs);
            c = x < y ? -1 : x > y ? 1 : 0;
        } else if (ab && bb && (op == "==" || op == "!=" || op == "<>")) {
            c = *ab == *bb ? 0 : 1;
        } else {
            throw FrameServerError("cannot compare " + std::string(TypeName(a)) + " with " +
                                   TypeName(b));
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
                if (skip_)
                    continue;
                // '+' joins text only when both sides are strings; a string plus a number goes to
                // Arith and fails there.
                const auto* as = std::get_if<std::string>(&a);
                const auto* bs = std::get_if<std::string>(&b);
                if (as && bs) {
                    // The length is checked before joining, so an oversized string is never built.
                    if (as->size() + bs->size() > kMaxStringBytes)
                        throw FrameServerError("a string would be longer than " +
                                               std::to_string(kMaxStringBytes) + " characters");
                    a = *as + *bs;
                } else
                    a = Arith(a, b, '+');
            } else if (Accept("-")) {
                Value b = Product();
                if (!skip_)
                    a = Arith(a, b, '-');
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
            Value b = Unary();
            if (!skip_)
                a = Arith(a, b, op);
        }
    }

    static Value Arith(const Value& a, const Value& b, char op) {
        if (!IsNumber(a) || !IsNumber(b))
            throw FrameServerError(std::string("'") + op + "' needs numbers, not " + TypeName(a) +
                                   " and " + TypeName(b));
        const auto* ai = std::get_if<int64_t>(&a);
        const auto* bi = std::get_if<int64_t>(&b);
        // Integer operations stay integer and fail on overflow instead of wrapping.
        if (ai && bi) {
            const int64_t x = *ai, y = *bi;
            int64_t r = 0;
            bool overflow = false;
            switch (op) {
                case '+':
                    overflow = __builtin_add_overflow(x, y, &r);
                    break;
                case '-':
                    overflow = __builtin_sub_overflow(x, y, &r);
                    break;
                case '*':
                    overflow = __builtin_mul_overflow(x, y, &r);
                    break;
                default:
                    // Integer division truncates toward zero and '%' takes the sign of the left
                    // side: -7 / 2 is -3 and -7 % 2 is -1.
                    if (y == 0)
                        throw FrameServerError("division by zero");
                    // INT64_MIN / -1 does not fit int64_t, so it is reported as overflow; the
                    // matching remainder is 0.
                    if (x == INT64_MIN && y == -1) {
                        if (op == '%')
                            return int64_t{0};
                        overflow = true;
                        break;
                    }
                    r = op == '/' ? x / y : x % y;
            }
            if (overflow)
                throw FrameServerError(std::to_string(x) + " " + op + " " + std::to_string(y) +
                                       " is beyond the integer range");
            return r;
        }
        // With one decimal operand, both sides are computed as doubles. The result carries no
        // literal text, unlike a Decimal read by Number.
        const double x = AsDouble(a), y = AsDouble(b);
        switch (op) {
            case '+':
                return Decimal{x + y, {}};
            case '-':
                return Decimal{x - y, {}};
            case '*':
                return Decimal{x * y, {}};
            case '/':
                return Decimal{x / y, {}};
            default:
                return Decimal{std::fmod(x, y), {}};
        }
    }

    Value Unary() {
        // Only an operator adds a level, so a long chain such as - - - x counts toward
        // kMaxNesting, while a plain operand does not.
        std::optional<Nesting> nesting;
        if (IsOp("-") || IsOp("+") || IsOp("!"))
            nesting.emplace(*this);
        if (Accept("-")) {
            Value v = Unary();
            if (skip_)
                return v;
            if (const int64_t* i = std::get_if<int64_t>(&v)) {
                if (*i == INT64_MIN)
                    throw FrameServerError("-(" + std::to_string(*i) +
                                           ") is beyond the integer range");
                return -*i;
            }
            if (const Decimal* d = std::get_if<Decimal>(&v))
                return Decimal{-d->value, {}};
            throw FrameServerError("unary '-' needs a number, not " + std::string(TypeName(v)));
        }
        // Unary '+' returns its operand unchanged and checks no type.
        if (Accept("+"))
            return Unary();
        if (Accept("!")) {
            Value v = Unary();
            return skip_ ? v : Value(!Truth(v, "!"));
        }
        return Postfix();
    }

    // In a.f(b), a becomes the first argument and `last` is never added. A name without brackets,
    // as in a.f, calls f with a alone. Chains run from the left, as in a.f.g.
    Value Postfix() {
        Value v = Primary();
        while (Accept(".")) {
            if (Peek().kind != Token::kName)
                throw FrameServerError("expected a function name after '.' " + Where());
            std::string name = Peek().text;
            ++pos_;
            std::vector<Value> args{v};
            if (Accept("("))
                ArgumentList(&args);
            if (!skip_)
                v = Call(name, std::move(args), false);
        }
        return v;
    }

    // This runs after '(' has been read. A trailing comma, as in f(a,), fails in Primary with
    // "unexpected at ')'".
    void ArgumentList(std::vector<Value>* args) {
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
            return Number(t.text);
        }
        if (t.kind == Token::kString) {
            ++pos_;
            return t.text;
        }
        if (Accept("(")) {
            Value v = Expression();
            Expect(")");
            return v;
        }
        if (t.kind == Token::kName) {
            ++pos_;
            const std::string name = Lower(t.text);
            // These keywords match in any letter case and take precedence over any variable of the
            // same name.
            if (name == "true" || name == "yes")
                return true;
            if (name == "false" || name == "no")
                return false;
            // A name followed by '(' is always a call, so a variable cannot be called.
            if (IsOp("(")) {
                ++pos_;
                std::vector<Value> args;
                ArgumentList(&args);
                return skip_ ? Value() : Call(t.text, std::move(args), true);
            }
            if (skip_)
                return Value();
            // A bare name is a variable first; otherwise a function of that name is called with no
            // arguments, so `last` may fill its clip.
            auto it = vars_.find(name);
            if (it != vars_.end())
                return it->second;
            if (FunctionTable::Standard().Has(name))
                return Call(t.text, {}, true);
            throw FrameServerError("I don't know what '" + t.text + "' means");
        }
        throw FrameServerError("unexpected " + Where());
    }

    // A numeric literal of digits, with a '.' and more digits for a decimal; read the same
    // whatever the locale.
    static Value Number(const std::string& text) {
        const char* first = text.data();
        const char* last = first + text.size();
        // The tokenizer leaves only digits with at most one '.', so from_chars reads the whole
        // text. An integer literal fails here only when it exceeds int64_t, for example 20 nines.
        if (text.find('.') != std::string::npos) {
            double d = 0;
            if (std::from_chars(first, last, d).ec != std::errc())
                throw FrameServerError("the number " + text + " is too large");
            return Decimal{d, text};
        }
        int64_t i = 0;
        if (std::from_chars(first, last, i).ec != std::errc())
            throw FrameServerError("the number " + text + " is too large");
        return i;
    }

    // A call of a script function; `last` stands in for a clip left out in front unless the
    // call is written on a value (a.f()).
    Value Call(const std::string& written, std::vector<Value> args, bool mayAddLast) {
        // `last` is looked up at each call, so it is the value held at that point in the script.
        // The language has no named arguments, so none are passed.
        const Value* last = nullptr;
        if (mayAddLast) {
            auto it = vars_.find("last");
            if (it != vars_.end())
                last = &it->second;
        }
        return FunctionTable::Standard().Call(written, std::move(args), {}, last, site_);
    }

    // The script's folder, ending in '/' or empty, from which relative paths start.
    CallSite site_;
    std::vector<Token> toks_;
    size_t pos_ = 0;
    std::map<std::string, Value> vars_;
    Value result_;
    bool resultIsLast_ = true;
    bool returned_ = false;
    bool skip_ = false;  // parse only: the value of what is being read is not needed
    int nesting_ = 0;    // levels of the expression being read (Nesting)
};

// Only '/' separates folders. DirName keeps the trailing slash: "a/b/x.avs" gives "a/b/", and
// "x.avs" gives "".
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
    if (text.size() > kMaxScriptBytes)
        throw FrameServerError(name + ": the script is larger than " +
                               std::to_string(kMaxScriptBytes >> 10) + " KB");
    // The folder is made to end in '/' so that call sites can prefix relative paths directly.
    Evaluator ev(dir.empty() || dir.back() == '/' ? dir : dir + "/");
    std::istringstream in(text);
    std::string line;
    int number = 0;
    // getline splits at '\n'; a '\r' left by CRLF endings is skipped by the tokenizer as blank
    // space.
    while (!ev.Returned() && std::getline(in, line)) {
        ++number;
        // A UTF-8 byte order mark is removed, and only from the first line.
        if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line.erase(0, 3);
        try {
            if (line.size() > kMaxLineBytes)
                throw FrameServerError("the line is longer than " + std::to_string(kMaxLineBytes) +
                                       " characters");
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

namespace {

std::string ReadScriptFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw FrameServerError("cannot open the script \"" + path + "\"");
    // One byte more than a script may hold is enough to refuse a larger one.
    std::string text(kMaxScriptBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A short file sets eof and fail but not bad, so only bad counts as a read error; gcount gives
    // the bytes actually read.
    if (in.bad())
        throw FrameServerError("cannot read the script \"" + path + "\"");
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

}  // namespace

ClipPtr LoadScript(const std::string& path) {
    return LoadScript(path, FrameCacheFromEnvironment());
}

ClipPtr LoadScript(const std::string& path, const std::optional<FrameCacheSettings>& cache) {
    const std::string text = ReadScriptFile(path);
    const std::string dir = DirName(path);
    if (!cache)
        return EvaluateScript(text, BaseName(path), dir);
    // The recorder must exist before evaluation so that every file AviSource opens during it is
    // collected. LoadNestedScript creates no recorder, so files opened by nested scripts land in
    // this one too.
    SourceRecorder sources;
    ClipPtr clip = EvaluateScript(text, BaseName(path), dir);
    const std::optional<ScriptDigest> digest = DigestScript(dir, text, sources.Paths());
    // When a source file cannot be looked at, no digest exists and the clip is served without a
    // cache.
    return digest ? WithFrameCache(std::move(clip), *digest, sources.Paths(), *cache) : clip;
}

// A nested script reads no environment and gets no cache wrapping of its own.
ClipPtr LoadNestedScript(const std::string& path) {
    return EvaluateScript(ReadScriptFile(path), BaseName(path), DirName(path));
}

}  // namespace tv::fs
