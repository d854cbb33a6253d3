#pragma once
// Stream-VAD resources in the runtime receipt: each is registered in the current scope's lease
// ledger under its component, content and source while that ledger records.
#include <optional>
#include <string_view>

#include "memory_admission/memory_lease_ledger.h"

namespace vestral::vad {

std::optional<execution::MemoryLease> realtime_vad_resource_identity(std::string_view component,
                                                                     std::optional<std::string_view> content,
                                                                     std::optional<std::string_view> source);

}  // namespace vestral::vad
