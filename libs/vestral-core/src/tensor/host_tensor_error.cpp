/*
 * Turns a host tensor error into one line of text, using the description for shape, stride and
 * index errors and the two numbers for limit and length errors.
 */
#include "tensor/host_tensor_error.h"

#include <fmt/format.h>

namespace vestral::tensor {

std::string HostTensorError::to_string() const {
    switch (kind) {
        case Kind::InvalidShape: return "invalid tensor shape: " + description;
        case Kind::InvalidStrides: return "invalid tensor strides: " + description;
        case Kind::ElementCountOverflow: return "tensor element count overflow";
        case Kind::ElementCountLimit: return fmt::format("tensor element count {} exceeds safety limit {}", first, second);
        case Kind::DataLengthMismatch: return fmt::format("tensor data length mismatch: expected {}, got {}", first, second);
        case Kind::ShapeMismatch: return "shape mismatch: " + description;
        case Kind::IndexOutOfBounds: return "tensor index out of bounds: " + description;
    }
    // Each kind returns above, so only a value outside the enum gets here.
    return {};
}

}  // namespace vestral::tensor
