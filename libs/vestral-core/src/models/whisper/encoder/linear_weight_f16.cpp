/*
 * Turns one materialized linear weight into f16 values, refuses it when the value count differs
 * from the product of the binding's dimensions, and transposes only a binding marked as
 * transposed.
 */
#include "models/whisper/encoder/linear_weight_f16.h"

#include <fmt/format.h>

namespace vestral::models::whisper {

std::string linear_dims_overflow_error(const LinearProjectionBinding& binding) {
    return fmt::format("linear projection '{}' dimensions overflow: {}x{}", binding.name, binding.input_dim, binding.output_dim);
}

std::expected<std::vector<std::uint16_t>, std::string> encoder_linear_weight_f16(const MaterializedWhisperTensor& tensor,
                                                                               const LinearProjectionBinding& binding) {
    auto values = materialized_linear_to_f16(tensor);
    if (!values) return values;
    std::uint64_t product = 0;
    // The product is checked for overflow because a wrapped one could happen to equal the value
    // count and let wrong dimensions reach the transpose.
    if (__builtin_mul_overflow(binding.input_dim, binding.output_dim, &product)) return std::unexpected(linear_dims_overflow_error(binding));
    if (values->size() != product) {
        return std::unexpected(fmt::format("linear projection '{}' has {} values but expected {}", binding.name, values->size(), product));
    }
    if (!binding.transposed) return values;
    return transpose_linear_weight_f16(*values, binding.output_dim, binding.input_dim);
}

}  // namespace vestral::models::whisper
