#pragma once
// y = x * W^T (+ b) on host f32 tensors, in a fixed summation order so results are reproducible
// bit for bit.
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tensor/host_tensor.h"

namespace vestral::tensor {

// x: [rows, in], w: [out, in], bias: out values. Result: rows * out values, row-major.
// With both inner strides 1 and in >= 8, each whole block of eight products is summed on its own
// (left to right) and then added to the running sum; the remaining products are added one by one.
// Every other case is one running sum.
std::expected<std::vector<float>, HostTensorError> host_linear(const HostTensor& x, const HostTensor& w,
                                                              std::optional<std::span<const float>> bias);

}  // namespace vestral::tensor
