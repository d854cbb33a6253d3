/*
 * Formats floating-point numbers by splitting the shortest round-trip form into sign, digits and
 * exponent, then laying these out again in plain or exponential notation. The public functions
 * differ in the exponent range that stays plain and in the text for non-finite values. Zero and
 * non-finite input is dealt with before shortest() runs.
 */
#include "json/number_format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace vestral::json {
namespace {

struct Decimal {
    bool negative = false;
    std::string digits;  // shortest significant digits, no leading zero (except for zero)
    int exponent = 0;    // decimal exponent of the first digit
};

// v must be finite: the parsing below counts on an `e` in the text, which `inf` and `nan` lack.
// 1500 is written as 1.5e+03 and becomes digits 15, exponent 3.
template <class F>
Decimal shortest(F v) {
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
    (void)ec;  // the buffer always suffices for a finite value
    Decimal d;
    const char* p = buf.data();
    if (*p == '-') {
        d.negative = true;
        ++p;
    }
    for (; p != end && *p != 'e'; ++p) {
        if (*p != '.') d.digits += *p;
    }
    ++p;  // 'e'
    bool exp_negative = *p == '-';
    ++p;
    int exp = 0;
    // to_chars pads the exponent to two digits; reading it as a number drops the padding, so 1e-07
    // later prints as 1e-7.
    for (; p != end; ++p) exp = exp * 10 + (*p - '0');
    d.exponent = exp_negative ? -exp : exp;
    return d;
}

std::string plain(const Decimal& d) {
    std::string out = d.negative ? "-" : "";
    const int n = static_cast<int>(d.digits.size());
    if (d.exponent >= 0) {
        // No significant digit falls after the point: digits 15 with exponent 3 get two zeros and
        // give 1500.0.
        if (n <= d.exponent + 1) {
            out += d.digits;
            out.append(static_cast<std::size_t>(d.exponent + 1 - n), '0');
            out += ".0";
        } else {
            // The first exponent + 1 digits precede the point: 125 with exponent 1 gives 12.5.
            out.append(d.digits, 0, static_cast<std::size_t>(d.exponent + 1));
            out += '.';
            out.append(d.digits, static_cast<std::size_t>(d.exponent + 1));
        }
    } else {
        out += "0.";
        // Digits 123 with exponent -3 get two zeros after the point: 0.00123.
        out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
        out += d.digits;
    }
    return out;
}

std::string exponential(const Decimal& d) {
    std::string out = d.negative ? "-" : "";
    out += d.digits[0];
    if (d.digits.size() > 1) {
        out += '.';
        out.append(d.digits, 1);
    }
    out += d.exponent < 0 ? "e-" : "e+";
    out += std::to_string(d.exponent < 0 ? -d.exponent : d.exponent);
    return out;
}

template <class F>
std::string format(F v, int min_plain, int max_plain) {
    if (!std::isfinite(v)) return "null";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    const Decimal d = shortest(v);
    if (d.exponent >= min_plain && d.exponent <= max_plain) return plain(d);
    return exponential(d);
}

}  // namespace

std::string format_f64(double v) { return format(v, -5, 15); }

std::string format_f32(float v) { return format(v, -6, 12); }

std::string format_f64_plain(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    return plain(shortest(v));
}

}  // namespace vestral::json
