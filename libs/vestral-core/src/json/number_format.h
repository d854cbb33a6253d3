#pragma once
// Shortest round-trip decimal forms of floating-point numbers.
#include <string>

namespace vestral::json {

// Written form of a finite 64-bit value: plain notation for decimal exponents -5..15,
// otherwise d.ddde±x; a whole number keeps ".0". Non-finite values give "null".
std::string format_f64(double v);

// The same at single precision (plain for exponents -6..12); the value is never widened.
std::string format_f32(float v);

// Plain positional notation, never an exponent, ".0" added to whole numbers
// (how refused doubles are shown in error texts).
std::string format_f64_plain(double v);

}  // namespace vestral::json
