/*
 * Converts between 32-bit floats and the two 16-bit formats by working on the bit patterns.
 * float_to_half defines the narrowing result, and floats_to_halves applies it to a row, by the
 * F16C instructions where available and otherwise one value at a time. Both row paths must give
 * the same bits, so a change to the rounding or NaN handling in one has to be matched in the
 * other.
 */
#include "common/half_float.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vestral::ggml_runtime {

float half_to_float(std::uint16_t half) {
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
    std::uint32_t exponent = (half >> 10) & 0x1Fu;
    std::uint32_t mantissa = half & 0x3FFu;
    std::uint32_t bits = 0;
    if (exponent == 0x1F) {
        // Widening the mantissa by 13 zero bits keeps infinity (mantissa 0) and NaN (any other)
        // distinct.
        bits = sign | 0x7F80'0000u | (mantissa << 13);
    } else if (exponent != 0) {
        // 112 is the difference of the exponent biases, 127 - 15: 0x3C00 has exponent 15, which
        // becomes 127, giving 1.0.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa != 0) {
        // Subnormal: normalise.
        exponent = 113;
        // Ends because the mantissa is not zero. For 0x0001 it shifts ten times, so the exponent
        // falls from 113 to 103 and the result is 2^-24.
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        bits = sign | (exponent << 23) | ((mantissa & 0x3FFu) << 13);
    } else {
        bits = sign;
    }
    return std::bit_cast<float>(bits);
}

std::uint16_t float_to_half(float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t abs = bits & 0x7FFF'FFFFu;
    // The 0x7E00 sets the quiet bit, so the mantissa cannot end up zero: 0x7F800001 loses its
    // whole payload in the shift and would otherwise turn into infinity.
    if (abs > 0x7F80'0000u) return static_cast<std::uint16_t>(sign | 0x7E00u | ((abs >> 13) & 0x3FFu));  // NaN
    if (abs >= 0x477F'F000u) return static_cast<std::uint16_t>(sign | 0x7C00u);  // rounds to infinity (65520 and up)
    if (abs >= 0x3880'0000u) {
        // Normal half: add the rounding bias and drop 13 bits.
        const std::uint32_t rounded = abs + 0x0FFFu + ((abs >> 13) & 1u);
        // The subtraction rebiases the exponent by 112. A carry out of the mantissa correctly
        // moves into the exponent. 1.0 (0x3F800000) gives 0x3C00; the tie 0x3F801000 stays at
        // 0x3C00, while the tie 0x3F803000 goes up to the even 0x3C02.
        const std::uint32_t h = (rounded - 0x3800'0000u) >> 13;
        return static_cast<std::uint16_t>(sign | (h > 0x7C00u ? 0x7C00u : h));
    }
    if (abs < 0x3300'0000u) return sign;  // below half the smallest subnormal
    // Subnormal half.
    const std::uint32_t exponent = abs >> 23;
    // Makes the implicit leading one explicit, since a subnormal half has none.
    const std::uint32_t mantissa = (abs & 0x7F'FFFFu) | 0x80'0000u;
    const std::uint32_t shift = 126 - exponent;  // 14..24 bits dropped from the 24-bit mantissa
    const std::uint32_t kept = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    std::uint32_t h = kept;
    // Ties go to the even value: 2^-25 has kept 0 and rest equal to halfway, so it becomes zero.
    // Rounding 0x3FF up gives 0x400, which is the smallest normal half.
    if (rest > halfway || (rest == halfway && (kept & 1u))) ++h;
    return static_cast<std::uint16_t>(sign | h);
}

float bf16_to_float(std::uint16_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16); }

namespace {

void halves_one_by_one(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    for (std::size_t i = 0; i < n; ++i) {
        float v;
        // memcpy because neither buffer has to be aligned.
        std::memcpy(&v, in + 4 * i, 4);
        const std::uint16_t h = float_to_half(v);
        std::memcpy(out + 2 * i, &h, 2);
    }
}

#if defined(__x86_64__)
// F16C rounds to nearest even and keeps NaN quiet with the payload's top bits, as float_to_half does.
__attribute__((target("avx,f16c"))) void halves_f16c(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(reinterpret_cast<const float*>(in + 4 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
    // The remainder of fewer than eight: of 11 values, 8 go through the loop and 3 through here.
    halves_one_by_one(in + 4 * i, n - i, out + 2 * i);
}
#endif

}  // namespace

bool half_row_isa_available(HalfRowIsa isa) {
    if (isa == HalfRowIsa::Plain) return true;
#if defined(__x86_64__)
    // The CPU is asked once, on first use. AVX is needed as well, for the 256-bit load.
    static const bool f16c = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
    return f16c;
#else
    return false;
#endif
}

void floats_to_halves(const void* floats, std::size_t n, void* halves, std::optional<HalfRowIsa> isa) {
    const auto* in = static_cast<const std::uint8_t*>(floats);
    auto* out = static_cast<std::uint8_t*>(halves);
#if defined(__x86_64__)
    // Without a named way F16C is tried first, and the plain loop below serves when the CPU lacks
    // it.
    const HalfRowIsa chosen = isa.value_or(HalfRowIsa::F16c);
    if (chosen == HalfRowIsa::F16c && half_row_isa_available(chosen)) return halves_f16c(in, n, out);
#else
    (void)isa;
#endif
    halves_one_by_one(in, n, out);
}

}  // namespace vestral::ggml_runtime
