#pragma once
// The assignment of rows to columns of a cost matrix that gives each row its own column and costs
// least in total (the Hungarian method); with more rows than columns the rows left over get none.
#include <cstddef>
#include <span>
#include <vector>

namespace vestral::diarization {

// `cost` is [rows × cols], row by row; per row its column or -1. NaN costs are refused by the
// caller (they make no order).
std::vector<int> min_cost_assignment(std::span<const double> cost, std::size_t rows, std::size_t cols);

}  // namespace vestral::diarization
