#pragma once
#include <cstdint>

namespace vestral::decoding {

// Why a family's token decode ended; the registry maps it onto the result's stop fields.
enum class DecodeStopReason : std::uint8_t { EndToken, RepetitionStop, BudgetUsedUp };

}  // namespace vestral::decoding
