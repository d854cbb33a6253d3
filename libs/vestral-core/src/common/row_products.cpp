#include "common/row_products.h"

#include "common/dot_product.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vestral {

namespace {

constexpr std::uint64_t kTileRows = 3, kTileOuts = 4;  // 12 accumulators and the row vectors fit 16 registers
constexpr std::uint64_t kDepthBlock = 512;              // a block of every row stays in L2, four weight rows in L1

// The sums of one tile: out[r * ldo + o] (+)= the dot of x row r with w row o over n values (rows ld
// apart). Every sum goes in eight lanes over blocks of eight, the lanes added pairwise, then the tail.
struct TileKernels {
    void (*tile)(const float* x, const float* w, std::uint64_t ld, std::uint64_t n, float* out, std::uint64_t ldo, bool add);  // 3 rows x 4 outs
    float (*dot)(const float* x, const float* w, std::uint64_t n);
    // out[r] = dot_f32 of w's row r (n values, rows n apart) with x, bit for bit.
    void (*row_dots)(const float* w, const float* x, std::uint64_t n, std::uint64_t rows, float* out);
};

float lanes_sum(const float* a) { return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7])); }

float dot_generic(const float* x, const float* w, std::uint64_t n) {
    float acc[8] = {};
    std::uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (std::uint64_t k = 0; k < 8; ++k) acc[k] += x[i + k] * w[i + k];
    }
    float s = lanes_sum(acc);
    for (; i < n; ++i) s += x[i] * w[i];
    return s;
}

void tile_generic(const float* x, const float* w, std::uint64_t ld, std::uint64_t n, float* out, std::uint64_t ldo, bool add) {
    for (std::uint64_t r = 0; r < kTileRows; ++r) {
        for (std::uint64_t o = 0; o < kTileOuts; ++o) {
            const float s = dot_generic(x + r * ld, w + o * ld, n);
            float& dst = out[r * ldo + o];
            dst = add ? dst + s : s;
        }
    }
}

void row_dots_generic(const float* w, const float* x, std::uint64_t n, std::uint64_t rows, float* out) {
    for (std::uint64_t r = 0; r < rows; ++r) out[r] = dot_f32({w + r * n, n}, {x, n});
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] __m256 pairs_lo(__m256 a, __m256 b) {
    return _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(a), _mm256_castps_pd(b)));
}

[[gnu::target("avx2")]] __m256 pairs_hi(__m256 a, __m256 b) {
    return _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(a), _mm256_castps_pd(b)));
}

// Four rows at a time in dot_f32's order: each 128-bit lane holds one group of four products of four
// rows; a 4x4 transpose per lane lines up the group's products so each row's lane sum takes them in
// turn. No FMA, so each product rounds before it is added, as in the scalar code.
[[gnu::target("avx2")]] __m256 group_sums_avx2(__m256 p0, __m256 p1, __m256 p2, __m256 p3) {
    const __m256 t0 = _mm256_unpacklo_ps(p0, p1), t1 = _mm256_unpackhi_ps(p0, p1);
    const __m256 t2 = _mm256_unpacklo_ps(p2, p3), t3 = _mm256_unpackhi_ps(p2, p3);
    return _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(pairs_lo(t0, t2), pairs_hi(t0, t2)), pairs_lo(t1, t3)), pairs_hi(t1, t3));
}

constexpr std::uint64_t kAheadGroups = 2;

[[gnu::target("avx2")]] void row_dots_avx2(const float* w, const float* x, std::uint64_t n, std::uint64_t rows, float* out) {
    std::uint64_t r = 0;
    for (; r + 4 <= rows; r += 4) {
        const float* w0 = w + r * n;
        const float *w1 = w0 + n, *w2 = w1 + n, *w3 = w2 + n;
        __m256 first = _mm256_setzero_ps(), second = first;  // lanes (group 0 | 1) and (2 | 3) of rows 0..3
        std::uint64_t i = 0;
        // The four rows kAheadGroups on fetched while these run: four short streams defeat the hardware
        // prefetcher (with none the decode took 1.4-2x the time of one row at a time, with the next
        // group 0.6x, two on 0.5x).
        const float* next = r + 4 * (kAheadGroups + 1) <= rows ? w0 + 4 * kAheadGroups * n : nullptr;
        for (; i + 16 <= n; i += 16) {
            for (std::uint64_t l = 0; next && l < 64; l += 16) _mm_prefetch(reinterpret_cast<const char*>(next + 4 * i + l), _MM_HINT_T0);
            for (std::uint64_t h = 0; h < 16; h += 8) {
                const __m256 xv = _mm256_loadu_ps(x + i + h);
                const __m256 sums = group_sums_avx2(_mm256_mul_ps(_mm256_loadu_ps(w0 + i + h), xv), _mm256_mul_ps(_mm256_loadu_ps(w1 + i + h), xv),
                                                    _mm256_mul_ps(_mm256_loadu_ps(w2 + i + h), xv), _mm256_mul_ps(_mm256_loadu_ps(w3 + i + h), xv));
                if (h == 0) {
                    first = _mm256_add_ps(first, sums);
                } else {
                    second = _mm256_add_ps(second, sums);
                }
            }
        }
        alignas(32) float lanes[16];
        _mm256_store_ps(lanes, first);
        _mm256_store_ps(lanes + 8, second);
        for (std::uint64_t j = 0; j < 4; ++j) {
            const float* wj = w0 + j * n;
            float tail = 0;
            for (std::uint64_t t = i; t < n; ++t) tail += wj[t] * x[t];
            out[r + j] = ((lanes[j] + lanes[4 + j]) + lanes[8 + j]) + lanes[12 + j] + tail;
        }
    }
    row_dots_generic(w + r * n, x, n, rows - r, out + r);
}

[[gnu::target("avx2,fma")]] float finish_avx2(__m256 acc, const float* x, const float* w, std::uint64_t i, std::uint64_t n) {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, acc);
    float s = lanes_sum(lanes);
    for (; i < n; ++i) s += x[i] * w[i];
    return s;
}

[[gnu::target("avx2,fma")]] float dot_avx2(const float* x, const float* w, std::uint64_t n) {
    __m256 acc = _mm256_setzero_ps();
    std::uint64_t i = 0;
    for (; i + 8 <= n; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(w + i), acc);
    return finish_avx2(acc, x, w, i, n);
}

[[gnu::target("avx2,fma")]] void tile_avx2(const float* x, const float* w, std::uint64_t ld, std::uint64_t n, float* out, std::uint64_t ldo, bool add) {
    const float *x0 = x, *x1 = x + ld, *x2 = x + 2 * ld;
    const float *w0 = w, *w1 = w + ld, *w2 = w + 2 * ld, *w3 = w + 3 * ld;
    __m256 c00 = _mm256_setzero_ps(), c01 = c00, c02 = c00, c03 = c00, c10 = c00, c11 = c00, c12 = c00, c13 = c00, c20 = c00, c21 = c00, c22 = c00,
           c23 = c00;
    std::uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 a0 = _mm256_loadu_ps(x0 + i), a1 = _mm256_loadu_ps(x1 + i), a2 = _mm256_loadu_ps(x2 + i);
        __m256 b = _mm256_loadu_ps(w0 + i);
        c00 = _mm256_fmadd_ps(a0, b, c00), c10 = _mm256_fmadd_ps(a1, b, c10), c20 = _mm256_fmadd_ps(a2, b, c20);
        b = _mm256_loadu_ps(w1 + i);
        c01 = _mm256_fmadd_ps(a0, b, c01), c11 = _mm256_fmadd_ps(a1, b, c11), c21 = _mm256_fmadd_ps(a2, b, c21);
        b = _mm256_loadu_ps(w2 + i);
        c02 = _mm256_fmadd_ps(a0, b, c02), c12 = _mm256_fmadd_ps(a1, b, c12), c22 = _mm256_fmadd_ps(a2, b, c22);
        b = _mm256_loadu_ps(w3 + i);
        c03 = _mm256_fmadd_ps(a0, b, c03), c13 = _mm256_fmadd_ps(a1, b, c13), c23 = _mm256_fmadd_ps(a2, b, c23);
    }
    const __m256 acc[kTileRows][kTileOuts] = {{c00, c01, c02, c03}, {c10, c11, c12, c13}, {c20, c21, c22, c23}};
    for (std::uint64_t r = 0; r < kTileRows; ++r) {
        for (std::uint64_t o = 0; o < kTileOuts; ++o) {
            const float s = finish_avx2(acc[r][o], x + r * ld, w + o * ld, i, n);
            float& dst = out[r * ldo + o];
            dst = add ? dst + s : s;
        }
    }
}
#endif

constexpr TileKernels kGeneric{tile_generic, dot_generic, row_dots_generic};
#if defined(__x86_64__)
constexpr TileKernels kAvx2{tile_avx2, dot_avx2, row_dots_avx2};
#endif

const TileKernels& tile_kernels(std::optional<RowProductIsa> isa) {
    static const bool generic_only = [] {
        const char* want = std::getenv("GGML_CPU_ISA");
        return want && strcasecmp(want, "generic") == 0;
    }();
    const RowProductIsa chosen = isa.value_or(generic_only || !row_product_isa_available(RowProductIsa::Avx2) ? RowProductIsa::Generic : RowProductIsa::Avx2);
#if defined(__x86_64__)
    if (chosen == RowProductIsa::Avx2 && row_product_isa_available(chosen)) return kAvx2;
#endif
    return kGeneric;
}

// The output columns [o0, o1) of every row, depth block by depth block (four weight rows in L1 while
// every row passes them); edge tiles one sum at a time, each in the order a whole tile gives it.
void columns(const TileKernels& k, const float* x, const float* w, std::uint64_t rows, std::uint64_t outs, std::uint64_t depth, float* out, std::uint64_t o0,
             std::uint64_t o1) {
    for (std::uint64_t k0 = 0; k0 < depth; k0 += kDepthBlock) {
        const std::uint64_t kc = std::min(kDepthBlock, depth - k0);
        for (std::uint64_t o = o0; o < o1; o += kTileOuts) {
            const std::uint64_t no = std::min(kTileOuts, o1 - o);
            for (std::uint64_t r = 0; r < rows; r += kTileRows) {
                const std::uint64_t nr = std::min(kTileRows, rows - r);
                const float* xr = x + r * depth + k0;
                const float* wo = w + o * depth + k0;
                float* c = out + r * outs + o;
                if (nr == kTileRows && no == kTileOuts) {
                    k.tile(xr, wo, depth, kc, c, outs, k0 > 0);
                    continue;
                }
                for (std::uint64_t i = 0; i < nr; ++i) {
                    for (std::uint64_t j = 0; j < no; ++j) {
                        const float s = k.dot(xr + i * depth, wo + j * depth, kc);
                        float& dst = c[i * outs + j];
                        dst = k0 > 0 ? dst + s : s;
                    }
                }
            }
        }
    }
}

}  // namespace

bool row_product_isa_available(RowProductIsa isa) {
    if (isa == RowProductIsa::Generic) return true;
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return avx2;
#else
    return false;
#endif
}

std::uint64_t threads_for_work(std::uint64_t multiply_adds, std::uint64_t threads) {
    constexpr std::uint64_t kWorkPerThread = std::uint64_t{1} << 23;
    return std::clamp<std::uint64_t>(multiply_adds / kWorkPerThread, 1, std::max<std::uint64_t>(threads, 1));
}

void for_thread_parts(std::uint64_t n, std::uint64_t threads, const std::function<void(std::uint64_t, std::uint64_t)>& fn) {
    const std::uint64_t parts = std::clamp<std::uint64_t>(threads, 1, std::max<std::uint64_t>(n, 1));
    std::vector<std::jthread> helpers;
    helpers.reserve(parts - 1);
    std::uint64_t p = 1;
    try {
        for (; p < parts; ++p) helpers.emplace_back([&fn, n, parts, p] { fn(n * p / parts, n * (p + 1) / parts); });
    } catch (const std::system_error&) {
        // No thread to be had: the parts not started run here.
    }
    fn(0, n / parts);
    for (; p < parts; ++p) fn(n * p / parts, n * (p + 1) / parts);
}

void row_products_f32(std::span<const float> x, std::span<const float> w, std::uint64_t depth, std::span<float> out, std::uint64_t threads,
                      std::optional<RowProductIsa> isa) {
    const std::uint64_t rows = depth == 0 ? 0 : x.size() / depth, outs = depth == 0 ? 0 : w.size() / depth;
    const TileKernels& k = tile_kernels(isa);
    // Parts of whole tiles, so a column's sum does not depend on the split.
    const std::uint64_t groups = (outs + kTileOuts - 1) / kTileOuts;
    for_thread_parts(groups, threads, [&](std::uint64_t g0, std::uint64_t g1) {
        columns(k, x.data(), w.data(), rows, outs, depth, out.data(), g0 * kTileOuts, std::min(outs, g1 * kTileOuts));
    });
}

void row_dots_f32(std::span<const float> w, std::span<const float> x, std::span<float> out, std::optional<RowProductIsa> isa) {
    const std::uint64_t n = x.size(), rows = std::min<std::uint64_t>(out.size(), n == 0 ? out.size() : w.size() / n);
    tile_kernels(isa).row_dots(w.data(), x.data(), n, rows, out.data());
}

}  // namespace vestral
