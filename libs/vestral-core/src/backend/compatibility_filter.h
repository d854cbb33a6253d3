#pragma once
// Whether a catalog backend entry fits this build and this machine: the requested vendor, a
// plugin built against exactly this build's host ABI, the device target and a new enough driver.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "backend/backend_host_abi.h"
#include "backend/backend_vendor.h"
#include "backend/catalog_backend.h"

namespace vestral::backend {

// Full-stop separated unsigned 64-bit numbers, each an optional "+" and ASCII digits; nothing
// trimmed. None for anything else (an empty component, a sign alone, a value past 64 bits).
std::optional<std::vector<uint64_t>> parse_dotted_version(std::string_view text);

// Hip entries and entries without a minimum pass; otherwise the trimmed driver API version must
// be at least the trimmed minimum, compared number by number with the shorter padded by zeros.
bool driver_meets_minimum(const CatalogBackend& entry, std::optional<std::string_view> driver_api_version);

bool catalog_backend_matches(const CatalogBackend& entry, BackendVendor requested, const BackendHostAbi& build_abi,
                             std::optional<std::string_view> device_target,
                             std::optional<std::string_view> driver_api_version);

}  // namespace vestral::backend
