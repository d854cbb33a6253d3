// IEEE binary16 and bfloat16 conversions, round to nearest even, NaN kept quiet.
#include "ggml.h"

#include <cstring>

namespace {

// Converts single values and rows between 32-bit floats and two 16-bit formats by working on bit
// patterns. f32_bits and bits_f32 reinterpret through memcpy, which avoids the undefined behaviour
// of a pointer cast. The narrowing functions deal with NaN first and round once, from the full
// input; the row functions apply the scalar ones element by element.
uint32_t f32_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

float bits_f32(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}

} // namespace

extern "C" {

float ggml_fp16_to_fp32(ggml_fp16_t h) {
    const uint32_t sign = (uint32_t)(h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1fu;
    uint32_t mant = h & 0x3ffu;
    // Exponent 31 marks infinity or NaN, and the payload moves to the top of the wider mantissa.
    if (exp == 0x1f) {
        return bits_f32(sign | 0x7f800000u | (mant << 13));
    }
    if (exp == 0) {
        if (mant == 0) {
            return bits_f32(sign);
        }
        // Subnormal: value = mant * 2^-24.
        const float v = (float)mant * 5.9604644775390625e-8f;
        return sign ? -v : v;
    }
    // 112 is the bias difference, 127 - 15: for 0x3c00 the exponent 15 becomes 127, which gives
    // 1.0.
    return bits_f32(sign | ((exp + 112u) << 23) | (mant << 13));
}

ggml_fp16_t ggml_fp32_to_fp16(float f) {
    const uint32_t x = f32_bits(f);
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t abs = x & 0x7fffffffu;
    if (abs > 0x7f800000u) {
        // 0x7e00 sets the quiet bit and keeps the mantissa nonzero; a payload with only low bits
        // set would otherwise turn into infinity.
        return (ggml_fp16_t)(sign | 0x7e00u | ((abs >> 13) & 0x3ffu));
    }
    if (abs >= 0x477ff000u) {
        // At or above 65520 rounds to infinity.
        return (ggml_fp16_t)(sign | 0x7c00u);
    }
    if (abs < 0x38800000u) {
        // Result is subnormal or zero: scale by 2^24 and round once.
        if (abs < 0x33000000u) {
            return (ggml_fp16_t)sign; // below half of the smallest subnormal
        }
        const uint32_t e = abs >> 23;
        const uint32_t m = (abs & 0x7fffffu) | 0x800000u;
        // Puts the last kept bit at 2^-24: for 2^-24 itself e is 103, shift is 23 and q is 1.
        const uint32_t shift = 126u - e; // 14 .. 24
        uint32_t q = m >> shift;
        const uint32_t rem = m & ((1u << shift) - 1u);
        const uint32_t half = 1u << (shift - 1u);
        if (rem > half || (rem == half && (q & 1u))) {
            // q may reach 0x400, which is the encoding of the smallest normal value.
            q += 1u;
        }
        return (ggml_fp16_t)(sign | q);
    }
    // Drops 13 mantissa bits and rebiases in one step: 1.0 is 0x3f800000, so 0x1fc00 - 0x1c000 =
    // 0x3c00.
    uint32_t h = ((abs >> 13) - (112u << 10));
    const uint32_t rem = abs & 0x1fffu;
    if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) {
        h += 1u; // may carry into the exponent, which is the correct result
    }
    return (ggml_fp16_t)(sign | h);
}

void ggml_fp16_to_fp32_row(const ggml_fp16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = ggml_fp16_to_fp32(x[i]);
    }
}

void ggml_fp32_to_fp16_row(const float * x, ggml_fp16_t * y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = ggml_fp32_to_fp16(x[i]);
    }
}

float ggml_bf16_to_fp32(ggml_bf16_t h) {
    return bits_f32((uint32_t)h.bits << 16);
}

ggml_bf16_t ggml_fp32_to_bf16(float f) {
    const uint32_t u = f32_bits(f);
    ggml_bf16_t h;
    if ((u & 0x7fffffffu) > 0x7f800000u) {
        // NaN skips the rounding below, whose carry could run through the exponent into the sign.
        h.bits = (uint16_t)((u >> 16) | 64u);
        return h;
    }
    // Adds 0x7fff, or 0x8000 when the kept half is odd, so ties go to even: 0x3f808000 stays
    // 0x3f80 and 0x3f818000 becomes 0x3f82.
    h.bits = (uint16_t)((u + (0x7fffu + ((u >> 16) & 1u))) >> 16);
    return h;
}

void ggml_bf16_to_fp32_row(const ggml_bf16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = ggml_bf16_to_fp32(x[i]);
    }
}

void ggml_fp32_to_bf16_row(const float * x, ggml_bf16_t * y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = ggml_fp32_to_bf16(x[i]);
    }
}

} // extern "C"
