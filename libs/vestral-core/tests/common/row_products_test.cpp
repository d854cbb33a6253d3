#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "common/dot_product.h"
#include "common/row_products.h"

namespace vestral {
namespace {

std::vector<float> random_values(std::uint64_t n, std::mt19937& random) {
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> out(n);
    for (float& v : out) v = value(random);
    return out;
}

// On every instruction set the CPU has, every sum is the dot product to f32 rounding over depths
// across several cache blocks with tails, and keeps its bits whatever rows, columns and threads share
// the call: a row alone, as an edge tile or inside a whole tile, on 1, 3 or more threads than column
// groups.
TEST(RowProducts, EachSumIsTheDotWhateverSharesTheCall) {
    struct Shape {
        std::uint64_t rows, outs, depth;
    };
    const Shape shapes[] = {{7, 10, 1100}, {3, 4, 8}, {1, 1, 5}, {6, 9, 513}};
    for (const RowProductIsa isa : {RowProductIsa::Generic, RowProductIsa::Avx2}) {
        if (!row_product_isa_available(isa)) continue;  // a set this CPU lacks has nothing to run
        SCOPED_TRACE(isa == RowProductIsa::Generic ? "generic" : "avx2");
        std::mt19937 random(11);
        for (const Shape& s : shapes) {
            const std::vector<float> x = random_values(s.rows * s.depth, random), w = random_values(s.outs * s.depth, random);
            std::vector<float> one(s.rows * s.outs);
            row_products_f32(x, w, s.depth, one, 1, isa);
            for (std::uint64_t r = 0; r < s.rows; ++r) {
                for (std::uint64_t o = 0; o < s.outs; ++o) {
                    double want = 0, bound = 0;
                    for (std::uint64_t k = 0; k < s.depth; ++k) {
                        want += double(x[r * s.depth + k]) * w[o * s.depth + k];
                        bound += std::fabs(double(x[r * s.depth + k]) * w[o * s.depth + k]);
                    }
                    EXPECT_NEAR(one[r * s.outs + o], want, 1e-6 * bound) << s.depth << " row " << r << " out " << o;
                }
            }
            for (std::uint64_t threads : {3, 64}) {
                std::vector<float> split(one.size());
                row_products_f32(x, w, s.depth, split, threads, isa);
                EXPECT_EQ(split, one) << s.depth << " on " << threads << " threads";
            }
            for (std::uint64_t r = 0; r < s.rows; ++r) {
                std::vector<float> alone(s.outs);
                row_products_f32(std::span<const float>(x).subspan(r * s.depth, s.depth), w, s.depth, alone, 2, isa);
                EXPECT_EQ(alone, std::vector<float>(one.begin() + r * s.outs, one.begin() + (r + 1) * s.outs)) << s.depth << " row " << r;
            }
        }
    }
}

// On every instruction set the CPU has, each row's dot keeps dot_f32's bits: rows in whole groups of
// four and left over, lengths with no sixteen-value block, whole blocks and blocks with tails. The
// values span several magnitudes so a different summation order shows in the last bits.
TEST(RowProducts, RowDotsKeepTheDotsBits) {
    struct Shape {
        std::uint64_t rows, n;
    };
    const Shape shapes[] = {{1, 1}, {3, 15}, {4, 16}, {5, 17}, {8, 31}, {9, 48}, {7, 640}, {13, 33}, {1030, 640}, {6, 0}};
    std::mt19937 random(7);
    for (const RowProductIsa isa : {RowProductIsa::Generic, RowProductIsa::Avx2}) {
        if (!row_product_isa_available(isa)) continue;  // a set this CPU lacks has nothing to run
        SCOPED_TRACE(isa == RowProductIsa::Generic ? "generic" : "avx2");
        for (const Shape& s : shapes) {
            std::vector<float> w = random_values(s.rows * s.n, random), x = random_values(s.n, random);
            for (std::uint64_t i = 0; i < w.size(); ++i) w[i] *= std::ldexp(1.0f, static_cast<int>(i % 13) - 6);
            std::vector<float> out(s.rows, -1.0f);
            row_dots_f32(w, x, out, isa);
            for (std::uint64_t r = 0; r < s.rows; ++r) {
                const float want = dot_f32(std::span<const float>(w).subspan(r * s.n, s.n), x);
                EXPECT_EQ(std::bit_cast<std::uint32_t>(out[r]), std::bit_cast<std::uint32_t>(want)) << s.rows << "x" << s.n << " row " << r;
            }
        }
    }
}

// A thread per 2^23 multiply-adds at most, never more than asked, never none.
TEST(RowProducts, ThreadsGrowWithTheWork) {
    struct Case {
        std::uint64_t work, threads, want;
    };
    const Case cases[] = {{0, 8, 1}, {(1u << 23) - 1, 8, 1}, {3u << 23, 8, 3}, {1u << 30, 8, 8}, {1u << 30, 0, 1}};
    for (const Case& c : cases) EXPECT_EQ(threads_for_work(c.work, c.threads), c.want) << c.work << " " << c.threads;
}

}  // namespace
}  // namespace vestral
