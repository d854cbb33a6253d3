/*
 * Tests one catalog entry against a request, joining plain equality checks with a version
 * comparison. catalog_backend_matches checks vendor, host ABI, targets and driver in that order
 * and stops at the first that fails, so version text is parsed last. The version path trims both
 * texts, turns each into a list of numbers and compares the lists; text that does not parse counts
 * as not meeting the minimum. No state is kept between calls.
 */
#include "backend/compatibility_filter.h"

#include <algorithm>

#include "common/unicode_trim.h"

namespace vestral::backend {

std::optional<std::vector<uint64_t>> parse_dotted_version(std::string_view text, VersionPlusSign plus) {
    std::vector<uint64_t> numbers;
    while (true) {
        const auto dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        if (plus == VersionPlusSign::Allowed && part.starts_with('+')) part.remove_prefix(1);
        // Catches an empty text, a lone sign and a missing number: "1." leaves an empty rest after
        // its full stop, which arrives here on the next pass.
        if (part.empty()) return std::nullopt;
        uint64_t value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            const auto digit = static_cast<uint64_t>(c - '0');
            // Tested before multiplying, since unsigned overflow wraps silently. With value
            // 1844674407370955161 a digit of 5 still fits and gives UINT64_MAX, while 6 is
            // refused.
            if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
        }
        numbers.push_back(value);
        if (dot == std::string_view::npos) return numbers;
        text.remove_prefix(dot + 1);
    }
}

namespace {

// Negative, zero or positive as a is below, equal to or above b, the shorter padded with zeros.
int compare_versions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    // Thus 2 equals 2.0.0, and 1.10 is above 1.9 because numbers are compared, not characters.
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const uint64_t x = i < a.size() ? a[i] : 0;
        const uint64_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool targets_fit(const CatalogBackend& entry, std::optional<std::string_view> device_target) {
    switch (entry.vendor) {
        case BackendVendor::Cpu:
        // device_target plays no part for these kinds, but an entry that lists targets is refused.
        case BackendVendor::Vulkan: return entry.targets.empty();
        case BackendVendor::Hip:
        case BackendVendor::Cuda:
            return device_target && entry.targets.size() == 1 && entry.targets.front() == *device_target;
        case BackendVendor::Unrecognized: break;
    }
    return false;
}

}  // namespace

bool version_meets_minimum(BackendVendor kind, std::optional<std::string_view> minimum,
                           std::optional<std::string_view> reference, VersionPlusSign plus) {
    // Decided before any text is looked at, so even a malformed minimum passes for Hip. Past this
    // line a minimum exists, and an absent reference fails it.
    if (kind == BackendVendor::Hip || !minimum) return true;
    if (!reference) return false;
    const std::string_view given = trim_unicode_whitespace(*reference);
    const std::string_view needed = trim_unicode_whitespace(*minimum);
    if (given.empty() || needed.empty()) return false;
    const auto have = parse_dotted_version(given, plus);
    const auto need = parse_dotted_version(needed, plus);
    return have && need && compare_versions(*have, *need) >= 0;
}

bool driver_meets_minimum(const CatalogBackend& entry, std::optional<std::string_view> driver_api_version) {
    return version_meets_minimum(entry.vendor, entry.min_driver_api, driver_api_version, VersionPlusSign::Allowed);
}

bool catalog_backend_matches(const CatalogBackend& entry, BackendVendor requested, const BackendHostAbi& build_abi,
                             std::optional<std::string_view> device_target,
                             std::optional<std::string_view> driver_api_version) {
    return entry.vendor == requested && entry.host_abi.schema_version == build_abi.schema_version &&
           entry.host_abi.fingerprint == build_abi.fingerprint && targets_fit(entry, device_target) &&
           driver_meets_minimum(entry, driver_api_version);
}

}  // namespace vestral::backend
