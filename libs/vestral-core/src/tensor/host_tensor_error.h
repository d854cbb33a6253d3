#pragma once
// The error of the audio front ends' plain host tensors (shape, strides, values).
#include <cstdint>
#include <string>

namespace vestral::tensor {

struct HostTensorError {
    enum class Kind : std::uint8_t {
        InvalidShape, InvalidStrides, ElementCountOverflow, ElementCountLimit, DataLengthMismatch, ShapeMismatch, IndexOutOfBounds
    };
    Kind kind;
    std::string description;   // InvalidShape, InvalidStrides, ShapeMismatch, IndexOutOfBounds
    std::uint64_t first = 0;   // element count, or the expected value count
    std::uint64_t second = 0;  // the limit, or the actual value count
    std::string to_string() const;
};

}  // namespace vestral::tensor
