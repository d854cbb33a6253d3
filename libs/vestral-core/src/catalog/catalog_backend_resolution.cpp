/*
 * Picks one backend entry out of a catalog, either by its id or by what fits a vendor, host ABI,
 * device target and driver. Both routes put the entry through the same minimum-version test and
 * report a refusal as a BackendSelectionError of a specific kind. The search by fit works on
 * pointers into the catalog and copies only the entry it returns.
 */
#include "catalog/catalog_backend_resolution.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "backend/compatibility_filter.h"
#include "catalog/version_triple.h"
#include "common/unicode_trim.h"
#include "packs/runtime_identity_checks.h"

namespace vestral::catalog {
namespace {

using backend::CatalogBackend;

template <class Kind>
std::unexpected<BackendSelectionError> selection_refused(Kind kind) {
    return std::unexpected(BackendSelectionError{std::move(kind)});
}

std::unexpected<BackendSelectionError> pack_needs_newer_build(const CatalogBackend& entry) {
    const std::string build(ggml_runtime::kEngineVersion);
    return selection_refused(BackendSelectionError::NewerBuildNeeded{entry.id, entry.min_cli_version, build});
}

}  // namespace

// Also false when the build's own version does not parse, so such a build accepts no pack.
bool build_meets_min_cli_version(std::string_view required) {
    const auto build = parse_version_triple(ggml_runtime::kEngineVersion);
    const auto needed = parse_version_triple(required);
    return build && needed && *build >= *needed;
}

// An empty list succeeds, so a caller must handle "nothing matched" itself. Pointers must not be
// null. Ids compare as text, so of two packs that are too new, "v10" is reported before "v9".
std::expected<void, BackendSelectionError> require_build_compatible_pack(
    std::span<const CatalogBackend* const> candidates) {
    const CatalogBackend* smallest = nullptr;
    for (const CatalogBackend* c : candidates) {
        if (build_meets_min_cli_version(c->min_cli_version)) return {};
        if (smallest == nullptr || c->id < smallest->id) smallest = c;
    }
    if (smallest == nullptr) return {};
    return pack_needs_newer_build(*smallest);
}

std::expected<CatalogBackend, BackendSelectionError> resolve_catalog_backend(const ModelCatalog& catalog,
                                                                             std::string_view identifier) {
    if (catalog.backends.empty()) return selection_refused(BackendSelectionError::NoBackends{});
    // Only the caller's text is trimmed; catalog ids are compared as they stand.
    const std::string_view id = trim_unicode_whitespace(identifier);
    const auto entry = std::ranges::find(catalog.backends, id, &CatalogBackend::id);
    if (entry == catalog.backends.end()) {
        std::vector<std::string> available;
        // Lists each id in catalog order, including packs this build is too old for.
        for (const CatalogBackend& b : catalog.backends) available.push_back(b.id);
        return selection_refused(BackendSelectionError::UnknownBackend{std::string(id), std::move(available)});
    }
    if (!build_meets_min_cli_version(entry->min_cli_version)) return pack_needs_newer_build(*entry);
    return *entry;
}

// Succeeds only when exactly one pack fits and accepts this build; two or more are an error, not a
// choice made for the caller.
std::expected<CatalogBackend, BackendSelectionError> select_compatible_backend_pack(
    const ModelCatalog& catalog, backend::BackendVendor vendor, const backend::BackendHostAbi& host_abi,
    std::optional<std::string_view> device_target, std::optional<std::string_view> driver_api_version) {
    std::vector<const CatalogBackend*> candidates;
    for (const CatalogBackend& b : catalog.backends) {
        if (backend::catalog_backend_matches(b, vendor, host_abi, device_target, driver_api_version)) {
            candidates.push_back(&b);
        }
    }
    const std::string vendor_name(backend::backend_vendor_name(vendor));
    const std::string target(device_target.value_or("any"));
    // Must come before the build check, which would let an empty list through.
    if (candidates.empty()) {
        return selection_refused(BackendSelectionError::NoMatch{vendor_name, host_abi.fingerprint, target});
    }
    if (auto compatible = require_build_compatible_pack(candidates); !compatible) {
        return std::unexpected(std::move(compatible.error()));
    }
    // The check above proves that at least one candidate accepts this build, not that all do.
    // Dropping the others leaves one or more, so front() is valid and SeveralMatch names at least
    // two.
    std::erase_if(candidates, [](const CatalogBackend* c) { return !build_meets_min_cli_version(c->min_cli_version); });
    if (candidates.size() == 1) return *candidates.front();
    // Sorted only for the message, so its ids do not depend on catalog order.
    std::ranges::stable_sort(candidates, {}, &CatalogBackend::id);
    std::vector<std::string> ids;
    for (const CatalogBackend* c : candidates) ids.push_back(c->id);
    return selection_refused(
        BackendSelectionError::SeveralMatch{vendor_name, host_abi.fingerprint, target, std::move(ids)});
}

}  // namespace vestral::catalog
