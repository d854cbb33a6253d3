#pragma once
// How an architecture publishes streaming partials, and the granularity of a builtin id.
#include <cstdint>
#include <string_view>

namespace vestral::arch {

enum class PartialGranularity : uint8_t { FrameSyncAppend, RevisableSnapshot, UtteranceComplete };
std::string_view partial_granularity_name(PartialGranularity granularity);

// Byte-exact comparison against the inventory; an id that is not builtin streams as RevisableSnapshot.
PartialGranularity builtin_partial_granularity(std::string_view architecture_id);

}  // namespace vestral::arch
