/*
 * Checks shapes and strides and builds tensors from them, either owning their values or borrowing
 * the caller's. Both ways begin with the element count, which rejects zero sizes, overflow and
 * shapes over the limit, so later arithmetic on an accepted shape can't wrap. An owned tensor gets
 * row-major strides computed here, while a borrowed one brings its own and must also show that its
 * data reaches the last element addressed. Errors are returned as values, and the first check that
 * fails decides which one.
 */
#include "tensor/host_tensor.h"

#include <fmt/format.h>

#include "common/checked_math.h"

namespace vestral::tensor {

namespace {

HostTensorError shape_error(std::string text) { return {HostTensorError::Kind::InvalidShape, std::move(text)}; }
HostTensorError strides_error(std::string text) { return {HostTensorError::Kind::InvalidStrides, std::move(text)}; }
HostTensorError overflow_error() { return {HostTensorError::Kind::ElementCountOverflow, {}}; }

// The element count of a shape whose sizes are all above zero, within the limit.
std::expected<std::uint64_t, HostTensorError> checked_element_count(std::span<const std::uint64_t> shape) {
    // Starting at one gives a rank-0 shape a count of one, a single scalar.
    std::uint64_t count = 1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 0) return std::unexpected(shape_error(fmt::format("shape dimension at index {} must be greater than zero", i)));
        auto next = checked_mul(count, shape[i]);
        if (!next) return std::unexpected(overflow_error());
        count = *next;
    }
    // Sizes are at least one, so the product never shrinks and one comparison after the loop is
    // enough.
    if (count > HOST_TENSOR_ELEMENT_LIMIT) {
        return std::unexpected(HostTensorError{HostTensorError::Kind::ElementCountLimit, {}, count, HOST_TENSOR_ELEMENT_LIMIT});
    }
    return count;
}

}  // namespace

// Adds up stride * (size - 1) over the dimensions. Shape {2, 3} with strides {3, 1} gives 3 * 1 +
// 1 * 2 = 5, the offset of the sixth element.
std::expected<std::uint64_t, HostTensorError> check_host_tensor_strides(std::span<const std::uint64_t> shape,
                                                                        std::span<const std::uint64_t> strides) {
    if (strides.size() != shape.size()) {
        return std::unexpected(strides_error(fmt::format("stride rank {} must match shape rank {}", strides.size(), shape.size())));
    }
    std::uint64_t span = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 0) return std::unexpected(shape_error("tensor dimensions must be > 0"));
        if (strides[i] == 0) return std::unexpected(strides_error("tensor strides must be > 0"));
        // The zero test above keeps size - 1 from wrapping round to a huge value.
        auto reach = checked_mul(strides[i], shape[i] - 1);
        auto next = reach ? checked_add(span, *reach) : std::nullopt;
        if (!next) return std::unexpected(overflow_error());
        span = *next;
    }
    return span;
}

std::expected<std::vector<std::uint64_t>, HostTensorError> new_contiguous_host_tensor(std::span<const std::uint64_t> shape) {
    if (auto count = checked_element_count(shape); !count) return std::unexpected(count.error());
    std::vector<std::uint64_t> strides(shape.size());
    std::uint64_t running = 1;
    // Walks from the innermost dimension outwards: {2, 3, 4} gives strides {12, 4, 1}. The product
    // stays in range because the count was checked first.
    for (std::size_t i = shape.size(); i-- > 0;) {
        strides[i] = running;
        running *= shape[i];
    }
    return strides;
}

std::expected<HostTensorView, HostTensorError> new_host_tensor_view(std::span<const std::uint64_t> shape,
                                                                   std::span<const std::uint64_t> strides) {
    auto count = checked_element_count(shape);
    if (!count) return std::unexpected(count.error());
    if (strides.size() != shape.size()) {
        return std::unexpected(strides_error(fmt::format("stride rank {} must match shape rank {}", strides.size(), shape.size())));
    }
    // Runs ahead of the general stride check so that the error can name the index of the zero
    // stride.
    for (std::size_t j = 0; j < strides.size(); ++j) {
        if (strides[j] == 0) return std::unexpected(strides_error(fmt::format("stride at index {} must be greater than zero", j)));
    }
    if (auto span = check_host_tensor_strides(shape, strides); !span) return std::unexpected(span.error());
    return HostTensorView{{shape.begin(), shape.end()}, {strides.begin(), strides.end()}, *count};
}

std::expected<HostTensor, HostTensorError> host_tensor_from_values(std::vector<std::uint64_t> shape, std::vector<float> values) {
    auto strides = new_contiguous_host_tensor(shape);
    if (!strides) return std::unexpected(strides.error());
    std::uint64_t count = 1;
    // Multiplies without overflow checks, as new_contiguous_host_tensor has already accepted this
    // shape.
    for (auto size : shape) count *= size;
    if (count != values.size()) {
        return std::unexpected(HostTensorError{HostTensorError::Kind::DataLengthMismatch, {}, count, values.size()});
    }
    // The span points into the vector behind the shared pointer, so it stays valid when the tensor
    // is copied or moved.
    auto storage = std::make_shared<const std::vector<float>>(std::move(values));
    return HostTensor{std::move(shape), std::move(*strides), std::span<const float>(*storage), storage};
}

std::expected<HostTensor, HostTensorError> borrow_host_tensor(std::vector<std::uint64_t> shape,
                                                              std::vector<std::uint64_t> strides, std::span<const float> data) {
    auto view = new_host_tensor_view(shape, strides);
    if (!view) return std::unexpected(view.error());
    // Read below without testing for an error, since new_host_tensor_view has just passed the same
    // check on the same lists.
    auto last = check_host_tensor_strides(view->shape, view->strides);
    // The elements the view reaches, not only those it addresses, stay within the limit.
    if (*last == ~std::uint64_t{0}) return std::unexpected(overflow_error());
    // Shape {2, 2} with strides {100, 1} addresses four elements but reaches offset 101, so it
    // needs 102 values. The test above keeps this + 1 from wrapping to zero.
    const std::uint64_t span = *last + 1;
    if (span > HOST_TENSOR_ELEMENT_LIMIT) {
        return std::unexpected(HostTensorError{HostTensorError::Kind::ElementCountLimit, {}, span, HOST_TENSOR_ELEMENT_LIMIT});
    }
    if (span > data.size()) {
        return std::unexpected(HostTensorError{HostTensorError::Kind::DataLengthMismatch, {}, span, data.size()});
    }
    return HostTensor{std::move(view->shape), std::move(view->strides), data, nullptr};
}

}  // namespace vestral::tensor
