#pragma once
// Shaped f32 tensors on the host (shape outermost first, strides in elements) and the checks that
// every shape and stride list passes before such a tensor or view is made.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "tensor/host_tensor_error.h"

namespace vestral::tensor {

inline constexpr std::uint64_t HOST_TENSOR_ELEMENT_LIMIT = 67'108'864;

struct HostTensorView {
    std::vector<std::uint64_t> shape;
    std::vector<std::uint64_t> strides;
    std::uint64_t element_count = 1;
};

// The offset of the last addressed element (0 for rank 0).
std::expected<std::uint64_t, HostTensorError> check_host_tensor_strides(std::span<const std::uint64_t> shape,
                                                                        std::span<const std::uint64_t> strides);

// Row-major strides of the shape, within the element limit.
std::expected<std::vector<std::uint64_t>, HostTensorError> new_contiguous_host_tensor(std::span<const std::uint64_t> shape);

std::expected<HostTensorView, HostTensorError> new_host_tensor_view(std::span<const std::uint64_t> shape,
                                                                   std::span<const std::uint64_t> strides);

// A tensor over f32 values that it either owns (shared on copy) or borrows from the caller, who
// keeps them alive. Every element that shape and strides address lies inside `data`.
struct HostTensor {
    std::vector<std::uint64_t> shape;
    std::vector<std::uint64_t> strides;
    std::span<const float> data;
    std::shared_ptr<const std::vector<float>> storage;  // empty for a borrowed tensor
};

// A contiguous tensor owning `values`, which must hold exactly the shape's element count.
std::expected<HostTensor, HostTensorError> host_tensor_from_values(std::vector<std::uint64_t> shape, std::vector<float> values);

// A view over caller-owned values; they must reach the last addressed element.
std::expected<HostTensor, HostTensorError> borrow_host_tensor(std::vector<std::uint64_t> shape,
                                                              std::vector<std::uint64_t> strides, std::span<const float> data);

}  // namespace vestral::tensor
