#pragma once
// What a decode step hands back to its decode loop: every logit, the complete scores, or only the
// id of the first largest logit, taken on the device.
#include <cstdint>

namespace vestral::registry {

enum class DecodeOutputPlan : std::uint8_t { FullLogits = 0, CompleteScores = 1, NativeFirstMaxToken = 2 };

}  // namespace vestral::registry
