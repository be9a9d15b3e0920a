/*
 * AssumeFPS replaces only a clip's frame-rate fraction. The rate is reduced to lowest terms, and
 * its frames and audio still come from the child. The script accepts either one number or a
 * numerator and denominator. A decimal is read from its written text when possible, so that 29.970
 * stays exact.
 */
#include <cmath>
#include <numeric>

#include "frameserver/filters/ChildClip.h"
#include "frameserver/filters/Filters.h"
#include "frameserver/filters/Functions.h"

namespace tv::fs {

namespace {

class AssumeFpsClip : public ChildClip {
  public:
    AssumeFpsClip(ClipPtr child, int64_t num, int64_t den) : ChildClip(std::move(child)) {
        // AssumeFPS has already checked that both values are positive, so the gcd is never zero.
        // For example, 60000/2002 reduces to 30000/1001.
        int64_t g = std::gcd(num, den);
        video_.fpsNum = num / g;
        video_.fpsDen = den / g;
    }
};

// AssumeFPS(clip, rate): an integer, or a decimal whose text as written is the exact rate
// (29.970 is 2997/100).
Value FromRate(const Arguments& args, const CallSite&) {
    int64_t num = 0, den = 1;
    if (const int64_t* i = std::get_if<int64_t>(&args[1])) {
        num = *i;
    } else {
        const Decimal& d = std::get<Decimal>(args[1]);
        // Without usable text, the value is rounded to millionths: 29.97 becomes 29970000/1000000,
        // which the clip reduces to 2997/100.
        if (d.text.empty() || !FpsFromDecimal(d.text, &num, &den)) {
            if (!(d.value > 0) || d.value > 1e6)
                throw FrameServerError("AssumeFPS: the frame rate must be positive");
            den = 1000000;
            num = std::llround(d.value * den);
        }
    }
    return AssumeFPS(args.Clip(0), num, den);
}

// AssumeFPS(clip, numerator, denominator).
Value FromFraction(const Arguments& args, const CallSite&) {
    return AssumeFPS(args.Clip(0), args.Int(1), args.Int(2));
}

}  // namespace

bool FpsFromDecimal(const std::string& text, int64_t* num, int64_t* den) {
    int64_t n = 0, d = 1;
    bool digits = false, point = false;
    for (char c : text) {
        // Only the first point is skipped; a second one fails the digit test below.
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9')
            return false;
        // Keeping n and d within int32 lets the result pass AssumeFPS's range check. For example,
        // "23.976" gives 23976/1000, which reduces by 8 to 2997/125.
        if (n > (INT32_MAX - 9) / 10 || (point && d > INT32_MAX / 10))
            return false;
        n = n * 10 + (c - '0');
        if (point)
            d *= 10;
        digits = true;
    }
    // This rejects "", "." and zeros such as "0.0"; "5." reads as 5/1 and ".5" as 1/2.
    if (!digits || n == 0)
        return false;
    int64_t g = std::gcd(n, d);
    *num = n / g;
    *den = d / g;
    return true;
}

ClipPtr AssumeFPS(ClipPtr clip, int64_t num, int64_t den) {
    if (num <= 0 || den <= 0 || num > INT32_MAX || den > INT32_MAX)
        throw FrameServerError("AssumeFPS: the frame rate must be positive");
    return std::make_shared<AssumeFpsClip>(std::move(clip), num, den);
}

void AddAssumeFps(FunctionTable& table) {
    // Two overloads share the name and differ by their signatures: one float, or two ints.
    table.Add({.name = "AssumeFPS",
               .signature = "clip:clip;fps:float=the frame rate",
               .factory = FromRate});
    table.Add({.name = "AssumeFPS",
               .signature = "clip:clip;fps_num:int=the numerator;fps_den:int=the denominator",
               .factory = FromFraction});
}

}  // namespace tv::fs
