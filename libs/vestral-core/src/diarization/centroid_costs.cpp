/*
 * Computes 1 minus the dot product of every row vector with every centroid, which is the cosine
 * distance when both have unit length. The constructor stores the centroids dimension by
 * dimension, padded to whole lanes, so that one step of the inner loop reads adjacent values. The
 * of method picks an instruction set and runs the same tile loop built for it, filling a matrix
 * with one line per row and one column per centroid.
 */
#include "diarization/centroid_costs.h"

#include <algorithm>

namespace vestral::diarization {
namespace {

// A tile is kRows rows against kLanes centroids, its sums held in registers over all dimensions.
constexpr std::size_t kRows = 4, kLanes = 8;
// Rows taken against one tile's centroids before the next, which stay in the first-level cache.
constexpr std::size_t kRowBlock = 64;

// A borrowed view of the centroid table: the value of centroid c in dimension d is at d * padded +
// c. The padded width is a multiple of kLanes, so a full tile can be read at the right edge.
struct Tiles {
    const double* by_dimension;
    std::size_t padded, dims, clusters;
};

// Every product of two floats is exact in double, so a fused multiply-add rounds as the plain
// multiply and add do: each sum is the plain loop's to the bit, whichever instructions run it.
[[gnu::always_inline]] inline void tile_costs(const Tiles& t, std::span<const float* const> rows, const float* zeros, double* out) {
    for (std::size_t first = 0; first < rows.size(); first += kRowBlock) {
        const std::size_t block_end = std::min(rows.size(), first + kRowBlock);
        for (std::size_t c0 = 0; c0 < t.padded; c0 += kLanes) {
            for (std::size_t r0 = first; r0 < block_end; r0 += kRows) {
                const float* x[kRows];
                // A last tile with fewer than kRows rows is filled up with the zero vector, which
                // keeps the inner loops at a fixed size; five rows make a second tile of one real
                // row and three fillers.
                for (std::size_t r = 0; r < kRows; ++r) x[r] = r0 + r < block_end ? rows[r0 + r] : zeros;
                double sum[kRows][kLanes] = {};
                for (std::size_t d = 0; d < t.dims; ++d) {
                    const double* column = t.by_dimension + d * t.padded + c0;
#pragma GCC unroll 4
                    for (std::size_t r = 0; r < kRows; ++r) {
                        const double v = x[r][d];
#pragma GCC unroll 8
                        for (std::size_t j = 0; j < kLanes; ++j) sum[r][j] += column[j] * v;
                    }
                }
                // The bounds leave out filler rows and padding lanes, which have no place in the
                // output: with 10 centroids the second tile writes only its first two lanes.
                for (std::size_t r = 0; r < kRows && r0 + r < block_end; ++r) {
                    for (std::size_t j = 0; j < kLanes && c0 + j < t.clusters; ++j) out[(r0 + r) * t.clusters + c0 + j] = 1.0 - sum[r][j];
                }
            }
        }
    }
}

#if defined(__x86_64__)
// The shared loop is inlined here and so compiled with this function's instruction set. Calling it
// on a processor without that set would fault, which is why the caller checks availability first.
[[gnu::target("avx512f")]] void tile_costs_avx512(const Tiles& t, std::span<const float* const> rows, const float* zeros, double* out) {
    tile_costs(t, rows, zeros, out);
}
[[gnu::target("avx2,fma")]] void tile_costs_avx2(const Tiles& t, std::span<const float* const> rows, const float* zeros, double* out) {
    tile_costs(t, rows, zeros, out);
}
#endif
void tile_costs_plain(const Tiles& t, std::span<const float* const> rows, const float* zeros, double* out) { tile_costs(t, rows, zeros, out); }

}  // namespace

// The first centroid sets the dimension, so the others need at least as many values. The width
// rounds up to a multiple of 8: 10 centroids give 16, and 8 stay 8. Unused lanes remain zero.
CentroidCosts::CentroidCosts(std::span<const std::vector<float>> centroids)
    : clusters_(centroids.size()), dims_(centroids.empty() ? 0 : centroids.front().size()), padded_((clusters_ + kLanes - 1) / kLanes * kLanes),
      by_dimension_(dims_ * padded_, 0.0) {
    for (std::size_t c = 0; c < clusters_; ++c) {
        for (std::size_t d = 0; d < dims_; ++d) by_dimension_[d * padded_ + c] = centroids[c][d];
    }
}

// The processor is queried once and the answers are kept in statics. Avx2 also requires FMA,
// because its variant is compiled for both.
bool centroid_cost_isa_available(CentroidCostIsa isa) {
#if defined(__x86_64__)
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return isa == CentroidCostIsa::Plain || (isa == CentroidCostIsa::Avx2 && avx2) || (isa == CentroidCostIsa::Avx512 && avx512);
#else
    return isa == CentroidCostIsa::Plain;
#endif
}

// Each pointer in rows must lead to as many floats as the centroids have dimensions. Without a
// requested set the widest available one is used; a requested set that the processor lacks falls
// through to the plain loop. The cost of row r against centroid c is at r * clusters_ + c.
std::vector<double> CentroidCosts::of(std::span<const float* const> rows, std::optional<CentroidCostIsa> isa) const {
    std::vector<double> out(rows.size() * clusters_);
    const std::vector<float> zeros(dims_, 0.0f);
    const Tiles t{by_dimension_.data(), padded_, dims_, clusters_};
#if defined(__x86_64__)
    const CentroidCostIsa chosen = isa.value_or(centroid_cost_isa_available(CentroidCostIsa::Avx512) ? CentroidCostIsa::Avx512
                                                : centroid_cost_isa_available(CentroidCostIsa::Avx2)   ? CentroidCostIsa::Avx2
                                                                                                       : CentroidCostIsa::Plain);
    if (chosen == CentroidCostIsa::Avx512 && centroid_cost_isa_available(chosen)) {
        tile_costs_avx512(t, rows, zeros.data(), out.data());
    } else if (chosen == CentroidCostIsa::Avx2 && centroid_cost_isa_available(chosen)) {
        tile_costs_avx2(t, rows, zeros.data(), out.data());
    } else {
        tile_costs_plain(t, rows, zeros.data(), out.data());
    }
#else
    (void)isa;
    tile_costs_plain(t, rows, zeros.data(), out.data());
#endif
    return out;
}

}  // namespace vestral::diarization
