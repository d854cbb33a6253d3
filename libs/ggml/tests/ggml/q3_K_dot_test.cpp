// Each AVX-512 form of the q3_K row dot this CPU runs, not only the one its kernel table picks, against the
// portable reference: 1 to 5 super-blocks (a group of four and a shorter last one), random bits and the
// extreme scales (-32, 31), levels (-4, 3) and activations (-128, 127). With unit float scales every partial
// sum is an integer a float holds exactly, so the results must be equal; with random float scales, within
// float rounding of the largest sums.
#include <gtest/gtest.h>

#include "cpu/simd/kernels.h"
#include "types/quants.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

struct Form {
    const char * name;
    bool runs;
    float (*dot)(int64_t n, const void * x, const void * y);
};

// A byte pattern of the weights' fields, or random bytes where negative.
struct Weights {
    const char * what;
    int scales, levels; // scale bytes (0x00: all -32, 0xFF: all 31); qs and hmask (0x00: all -4, 0xFF: all 3)
};

const Weights WEIGHTS[] = {
    {"random", -1, -1},         {"scales -32, levels -4", 0x00, 0x00}, {"scales -32, levels 3", 0x00, 0xFF},
    {"scales 31, levels -4", 0xFF, 0x00}, {"scales 31, levels 3", 0xFF, 0xFF}, {"random scales, levels 3", -1, 0xFF},
};

// Activations: random, all one value, or alternating -128 and 127.
enum class Acts { Random, Low, High, Alternating };

std::vector<block_q3_K> weights(const Weights & w, int64_t blocks, std::mt19937 & rng, bool unit_d) {
    std::vector<block_q3_K> x((size_t)blocks);
    std::uniform_real_distribution<float> magnitude(1e-3f, 1e-1f);
    for (block_q3_K & b : x) {
        const auto fill = [&](uint8_t * p, size_t count, int pattern) {
            for (size_t i = 0; i < count; ++i) {
                p[i] = pattern < 0 ? (uint8_t)rng() : (uint8_t)pattern;
            }
        };
        fill(b.hmask, sizeof b.hmask, w.levels);
        fill(b.qs, sizeof b.qs, w.levels);
        fill(b.scales, sizeof b.scales, w.scales);
        b.d = ggml_fp32_to_fp16(unit_d ? 1.0f : magnitude(rng) * (rng() % 2 ? 1.0f : -1.0f));
    }
    return x;
}

std::vector<block_q8_K> activations(Acts a, int64_t blocks, std::mt19937 & rng, bool unit_d) {
    std::vector<block_q8_K> y((size_t)blocks);
    std::uniform_real_distribution<float> magnitude(1e-3f, 1e-1f);
    for (block_q8_K & b : y) {
        for (int i = 0; i < QK_K; ++i) {
            b.qs[i] = a == Acts::Random ? (int8_t)rng()
                      : a == Acts::Low  ? (int8_t)-128
                      : a == Acts::High ? (int8_t)127
                                        : (int8_t)(i % 2 ? 127 : -128);
        }
        for (int j = 0; j < QK_K / 16; ++j) {
            int sum = 0;
            for (int i = 16 * j; i < 16 * j + 16; ++i) {
                sum += b.qs[i];
            }
            b.bsums[j] = (int16_t)sum;
        }
        b.d = unit_d ? 1.0f : magnitude(rng);
    }
    return y;
}

TEST(Q3KDot, EveryAvx512FormThisCpuRunsMatchesTheReference) {
    __builtin_cpu_init();
    const bool vnni = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512vnni");
    const Form forms[] = {
        {"avx512 vnni", vnni, ggml_cpu::dot_q3_K_q8_K_vnni},
        {"avx512 vnni gfni", vnni && __builtin_cpu_supports("gfni"), ggml_cpu::dot_q3_K_q8_K_gfni},
    };
    int ran = 0;
    for (const Form & form : forms) {
        if (!form.runs) {
            std::printf("[ skipped  ] %s: not supported by this CPU\n", form.name);
            continue;
        }
        ++ran;
        std::mt19937 rng(31);
        for (const int64_t blocks : {1, 2, 3, 4, 5}) {
            for (const Weights & w : WEIGHTS) {
                for (const Acts a : {Acts::Random, Acts::Low, Acts::High, Acts::Alternating}) {
                    for (const bool unit_d : {true, false}) {
                        SCOPED_TRACE(std::string(form.name) + ", " + std::to_string(blocks) + " super-blocks, " +
                                     w.what + ", activations " + std::to_string((int)a) +
                                     (unit_d ? ", unit scales" : ", random scales"));
                        const std::vector<block_q3_K> x = weights(w, blocks, rng, unit_d);
                        const std::vector<block_q8_K> y = activations(a, blocks, rng, unit_d);
                        const int64_t n = blocks * QK_K;
                        const float want = ggml_cpu::dot_q3_K_q8_K_ref(n, x.data(), y.data());
                        const float got = form.dot(n, x.data(), y.data());
                        if (unit_d) {
                            EXPECT_EQ(got, want);
                        } else {
                            // A super-block's integer sum is at most 256 * 32 * 4 * 128 = 2^22 in magnitude.
                            double bound = 0;
                            for (int64_t b = 0; b < blocks; ++b) {
                                bound += std::fabs(ggml_fp16_to_fp32(x[(size_t)b].d) * y[(size_t)b].d) * 0x1p22;
                            }
                            EXPECT_NEAR(got, want, 1e-6 * bound);
                        }
                    }
                }
            }
        }
    }
    if (ran == 0) {
        GTEST_SKIP() << "no AVX-512 VNNI on this CPU";
    }
}

} // namespace
