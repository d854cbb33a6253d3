#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/half_float.h"

namespace vestral::ggml_runtime {
namespace {

constexpr HalfRowIsa kRowIsas[] = {HalfRowIsa::Plain, HalfRowIsa::F16c};

const char* isa_name(HalfRowIsa isa) { return isa == HalfRowIsa::Plain ? "plain" : "f16c"; }

// A row's conversion gives every value the bits one value's conversion gives it: the rounding ties,
// the edge to infinity, subnormal halves, values that vanish, signed zeros and NaN payloads, in the
// vector steps and in the tail, from and to unaligned addresses, on every way the CPU has.
TEST(HalfFloat, RowConversionMatchesTheOneValueConversion) {
    const std::uint32_t edges[] = {
        0x0000'0000u, 0x8000'0000u, 0x3F80'0000u, 0x3F80'1000u, 0x3F80'3000u, 0x3F80'1001u,  // 1 and its ties
        0x477F'E000u, 0x477F'EFFFu, 0x477F'F000u, 0x4780'0000u, 0x7F7F'FFFFu, 0x7F80'0000u,  // up to infinity
        0x3880'0000u, 0x387F'FFFFu, 0x3380'0000u, 0x3300'0000u, 0x3300'0001u, 0x32FF'FFFFu,  // subnormal halves
        0x3500'1000u, 0x0000'0001u, 0x7FC0'0000u, 0x7F80'0001u, 0xFFC1'2345u, 0x7FFF'FFFFu,  // tiny, NaN
    };
    std::vector<float> values;
    for (std::uint32_t bits : edges) {
        values.push_back(std::bit_cast<float>(bits));
        values.push_back(-std::bit_cast<float>(bits));
    }
    std::mt19937 random(3);
    for (int i = 0; i < 61; ++i) values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(random())));
    for (const HalfRowIsa isa : kRowIsas) {
        if (!half_row_isa_available(isa)) continue;  // a way this CPU lacks has nothing to run
        SCOPED_TRACE(isa_name(isa));
        for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{8}, std::size_t{19}, values.size()}) {
            std::vector<std::uint8_t> in(4 * n + 1), out(2 * n + 1, 0xAB);
            std::memcpy(in.data() + 1, values.data(), 4 * n);
            floats_to_halves(in.data() + 1, n, out.data() + 1, isa);
            EXPECT_EQ(out[0], 0xAB) << n;
            for (std::size_t i = 0; i < n; ++i) {
                std::uint16_t got;
                std::memcpy(&got, out.data() + 1 + 2 * i, 2);
                EXPECT_EQ(got, float_to_half(values[i])) << n << " " << std::bit_cast<std::uint32_t>(values[i]);
            }
        }
    }
}

// Every half, both signs: the half's own value comes back to it, the float just under the midpoint
// to the next half goes down, just over goes up, and the midpoint itself to the even one (past the
// largest half, to infinity); every NaN payload's top ten bits stay, made quiet. Each way the CPU
// has converts them all so.
TEST(HalfFloat, EveryHalfAndEveryTieRoundsToNearestEven) {
    std::vector<float> values;
    std::vector<std::uint16_t> want;
    for (const std::uint16_t sign : {std::uint16_t{0}, std::uint16_t{0x8000}}) {
        const auto add = [&](float v, std::uint32_t h) {
            values.push_back(sign ? -v : v);
            want.push_back(static_cast<std::uint16_t>(sign | h));
        };
        for (std::uint32_t h = 0; h < 0x7C00u; ++h) {
            const float here = half_to_float(static_cast<std::uint16_t>(h));
            const float next = h == 0x7BFFu ? 65536.0f : half_to_float(static_cast<std::uint16_t>(h + 1));
            const auto mid = static_cast<float>((double(here) + next) / 2);  // 12 significant bits: exact
            add(here, h);
            add(std::nextafter(mid, 0.0f), h);
            add(mid, h + (h & 1u));
            add(std::nextafter(mid, INFINITY), h + 1);
        }
        add(INFINITY, 0x7C00u);
        for (std::uint32_t top = 0; top < 0x400u; ++top) {
            for (const std::uint32_t low : {0u, 1u, 0x1FFFu}) {
                if (top == 0 && low == 0) continue;  // that is infinity
                add(std::bit_cast<float>(0x7F80'0000u | top << 13 | low), 0x7E00u | top);
            }
        }
    }
    values.push_back(1.0f);  // a row that ends in a tail
    want.push_back(0x3C00u);
    for (const HalfRowIsa isa : kRowIsas) {
        if (!half_row_isa_available(isa)) continue;
        SCOPED_TRACE(isa_name(isa));
        std::vector<std::uint16_t> got(values.size());
        floats_to_halves(values.data(), values.size(), got.data(), isa);
        for (std::size_t i = 0; i < values.size(); ++i) {
            ASSERT_EQ(got[i], want[i]) << std::hex << "float 0x" << std::bit_cast<std::uint32_t>(values[i]);
        }
    }
}

}  // namespace
}  // namespace vestral::ggml_runtime
