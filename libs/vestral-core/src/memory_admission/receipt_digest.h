#pragma once
// Keyed 16-byte digests of (name, value) pairs: identity fields of the lease ledger and the
// receipt log share this one function.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "memory_admission/memory_lease_ledger.h"
#include "memory_admission/resource_identity.h"

namespace vestral::execution {

// First 16 bytes of SHA-256 over "vestral.runtime-receipt.v1", the name and the value each after
// its length as a big-endian u64, and the key.
LabelHash runtime_receipt_digest(std::string_view name, std::string_view value, const std::array<uint8_t, 32>& key);

// The digest under the handle's key; none when the handle does not record or has no key.
std::optional<LabelHash> hash_receipt_label(const std::optional<MemoryLeaseLedgerHandle>& handle, std::string_view name,
                                            std::string_view value);

}  // namespace vestral::execution
