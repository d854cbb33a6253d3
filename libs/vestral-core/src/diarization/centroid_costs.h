#pragma once
// The cosine distances of unit vectors to cluster centroids, many at a time: each the dot product
// summed in double over the dimensions in order, exactly as one plain loop sums it, so that an
// assignment made from them is the same; ten hours of windows against a thousand clusters took
// seconds one product at a time.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace vestral::diarization {

// The instruction sets the costs run on; unless one is named (so tests reach each), the widest the
// CPU has. A named set the CPU lacks runs the plain one.
enum class CentroidCostIsa { Plain, Avx2, Avx512 };
bool centroid_cost_isa_available(CentroidCostIsa isa);

class CentroidCosts {
public:
    explicit CentroidCosts(std::span<const std::vector<float>> centroids);

    // Per row (each as many floats as a centroid) and centroid 1 − their dot product, row by row.
    std::vector<double> of(std::span<const float* const> rows, std::optional<CentroidCostIsa> isa = std::nullopt) const;

private:
    std::size_t clusters_ = 0, dims_ = 0, padded_ = 0;  // padded_: clusters rounded up to a whole tile
    std::vector<double> by_dimension_;                 // [dims × padded_]: the centroids' d-th values side by side
};

}  // namespace vestral::diarization
