#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/half_float.h"

namespace vestral::ggml_runtime {
namespace {

// A row's conversion gives every value the bits one value's conversion gives it: the rounding ties,
// the edge to infinity, subnormal halves, values that vanish, signed zeros and NaN payloads, in the
// vector steps and in the tail, from and to unaligned addresses.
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
    for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{8}, std::size_t{19}, values.size()}) {
        std::vector<std::uint8_t> in(4 * n + 1), out(2 * n + 1, 0xAB);
        std::memcpy(in.data() + 1, values.data(), 4 * n);
        floats_to_halves(in.data() + 1, n, out.data() + 1);
        EXPECT_EQ(out[0], 0xAB) << n;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint16_t got;
            std::memcpy(&got, out.data() + 1 + 2 * i, 2);
            EXPECT_EQ(got, float_to_half(values[i])) << n << " " << std::bit_cast<std::uint32_t>(values[i]);
        }
    }
}

}  // namespace
}  // namespace vestral::ggml_runtime
