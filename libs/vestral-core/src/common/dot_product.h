#pragma once
// The f32 dot product of the host-side decoders, in a fixed summation order the compiler can
// vectorise without reassociating.
#include <span>

namespace vestral {

// Sixteen-element blocks into four lane sums, combined in order, then the tail.
float dot_f32(std::span<const float> a, std::span<const float> b);

}  // namespace vestral
