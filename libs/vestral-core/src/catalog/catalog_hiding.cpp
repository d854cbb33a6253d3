/*
 * Removes entries this build cannot interpret and collects a warning for each. A reason function
 * per entry type returns the warning text, or nothing to keep the entry, and one shared template
 * does the erasing. The checks stop at the first hit, so an entry with several unknown words still
 * gives a single warning.
 */
#include "catalog/catalog_hiding.h"

#include <algorithm>
#include <fmt/format.h>

#include "catalog/model_catalog.h"

namespace vestral::catalog {
namespace {

std::string newer_build_needed(std::string_view what, std::string_view id, std::string_view reason) {
    return fmt::format("catalog: hiding {} '{}': {} (needs a newer Vestral build)", what, id, reason);
}

template <class T, class Reason>
void hide(std::vector<T>& entries, Reason reason, std::vector<std::string>& warnings) {
    // std::erase_if applies the predicate once per entry, which is what makes it sound to add the
    // warning inside it. The text is built before the entry goes away.
    std::erase_if(entries, [&](const T& entry) {
        auto warning = reason(entry);
        if (!warning) return false;
        warnings.push_back(std::move(*warning));
        return true;
    });
}

}  // namespace

std::optional<std::string> catalog_model_hiding_reason(const CatalogModel& model) {
    if (model.kind == CatalogModelKind::Unrecognized) return newer_build_needed("model", model.id, "unrecognized kind");
    if (model.license_class == CatalogLicenseClass::Unrecognized) {
        return newer_build_needed("model", model.id, "unrecognized license_class");
    }
    // A model without a capability skips this check and is not hidden for lacking one.
    if (model.capability && model.capability->role == backend::CapabilityRole::Unrecognized) {
        return newer_build_needed("model", model.id, "unrecognized capability role");
    }
    return std::nullopt;
}

std::optional<std::string> catalog_backend_hiding_reason(const backend::CatalogBackend& b) {
    if (b.vendor == backend::BackendVendor::Unrecognized)
        return newer_build_needed("backend", b.id, "unrecognized vendor");
    if (b.activation.state == backend::BackendActivationState::Unrecognized) {
        return newer_build_needed("backend", b.id, "unrecognized activation state");
    }
    // The test is for equality, so with 3 supported both 2 and 4 are hidden. That is why the text
    // names the two numbers instead of asking for a newer build.
    if (b.host_abi.schema_version != kSupportedHostAbiSchema) {
        return fmt::format("catalog: hiding backend '{}': unsupported host ABI schema {} (this build supports {})",
                           b.id, b.host_abi.schema_version, kSupportedHostAbiSchema);
    }
    // One unknown role hides the whole backend, not just that file. An empty file list passes.
    const bool unknown_role = std::any_of(b.files.begin(), b.files.end(), [](const CatalogBackendFile& f) {
        return f.role == BackendFileRole::Unrecognized;
    });
    if (unknown_role) return newer_build_needed("backend", b.id, "unrecognized file role");
    return std::nullopt;
}

std::vector<std::string> hide_unrecognized_entries(ModelCatalog& catalog) {
    std::vector<std::string> warnings;
    hide(catalog.models, catalog_model_hiding_reason, warnings);
    hide(catalog.backends, catalog_backend_hiding_reason, warnings);
    return warnings;
}

}  // namespace vestral::catalog
