#pragma once
// A transducer step's choice from its joint's logits: the largest finite logit in IEEE total order
// (-0 below +0, ties to the later index), and that token's softmax probability.
#include <cstddef>
#include <optional>
#include <span>

namespace vestral::decoding {

// None when no logit is finite.
std::optional<std::size_t> finite_argmax(std::span<const float> logits);
// exp(logit - max) / Σ exp(· - max), at most 1; 0 when the maximum or the sum is not finite.
float token_probability(std::span<const float> logits, std::size_t token);

}  // namespace vestral::decoding
