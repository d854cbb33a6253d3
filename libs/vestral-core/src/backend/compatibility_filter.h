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

// Whether a component of a dotted version may carry a leading "+" (the records' reading) or must
// be digits alone (the catalog searches' byte-exact reading).
enum class VersionPlusSign : uint8_t { Allowed, Refused };

// Full-stop separated unsigned 64-bit numbers, each an optional "+" and ASCII digits; nothing
// trimmed. None for anything else (an empty component, a sign alone, a value past 64 bits).
std::optional<std::vector<uint64_t>> parse_dotted_version(std::string_view text,
                                                          VersionPlusSign plus = VersionPlusSign::Allowed);

// Hip kinds and absent minimums pass; otherwise the trimmed reference must be at least the trimmed
// minimum, compared number by number with the shorter padded by zeros.
bool version_meets_minimum(BackendVendor kind, std::optional<std::string_view> minimum,
                           std::optional<std::string_view> reference, VersionPlusSign plus);

// The entry's minimum against the driver API version, a "+" before a component allowed.
bool driver_meets_minimum(const CatalogBackend& entry, std::optional<std::string_view> driver_api_version);

bool catalog_backend_matches(const CatalogBackend& entry, BackendVendor requested, const BackendHostAbi& build_abi,
                             std::optional<std::string_view> device_target,
                             std::optional<std::string_view> driver_api_version);

}  // namespace vestral::backend
