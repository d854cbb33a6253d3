#pragma once
// Once per process: whether an accelerator backend pack runs beside the built-in CPU backend, and
// which one. The pack is named by the home's activation state or, in a qualification child, by its
// qualification record; it must be in the signed catalog already cached in the home, in a state
// that allows the use, built for this host ABI, still bound to its record, installed, verified
// twice around the held library files and loaded from its verified bytes. Any failure leaves the
// engine on the CPU backend with the failure stored.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "backend/activation_state.h"
#include "backend/backend_plugin_error.h"
#include "backend/catalog_backend.h"
#include "backend/pull_error.h"
#include "backend/qualification.h"
#include "catalog/catalog_trust.h"
#include "ggml_runtime/backend_provider.h"

namespace vestral::ggml_runtime {

struct BootedBackendPack {
    std::string backend_id;
    std::string device_target;
    std::string driver_proof;
    std::string artifact_fingerprint;
    BackendProvider provider = BackendProvider::Unknown;
    bool operator==(const BootedBackendPack&) const = default;
};

struct NoBackendPack {
    bool operator==(const NoBackendPack&) const = default;
};

using BackendActivation = std::variant<NoBackendPack, BootedBackendPack, backend::BackendPluginError>;

struct BackendBootSettings {
    std::optional<std::filesystem::path> home;
    catalog::CatalogTrust trust;
};

// The trust the process's boot reads the catalog with; the built-in trust unless set before the
// first use of the cell.
void set_backend_boot_catalog_trust(catalog::CatalogTrust trust);

// Computed by the first caller, on its thread, while concurrent callers wait, once the bundled CPU
// activation cell is filled; never retried.
const BackendActivation& backend_activation_cell();
// The booted pack's provider; none while the cell is unset, holds no pack or a failure. Never waits.
std::optional<BackendProvider> activated_provider();

BackendActivation boot_backend_activation(const BackendBootSettings& settings);
// The cell's value: the bundled CPU activation's failure unchanged, else the boot's outcome.
BackendActivation activation_after_bundled_cpu(const std::expected<void, backend::BackendPluginError>& bundled,
                                               const BackendBootSettings& settings);

std::expected<std::filesystem::path, backend::PullError> resolve_backend_install_dir(
    const std::filesystem::path& home, const backend::CatalogBackend& entry);
std::expected<void, backend::BackendPluginError> check_activated_binding(const backend::ActivatedBackendPack& record,
                                                                         const backend::CatalogBackend& entry);
std::expected<void, backend::BackendPluginError> check_qualification_binding(
    const backend::QualificationBackendPack& record, const backend::CatalogBackend& entry);

BackendProvider provider_of_vendor(backend::BackendVendor vendor);

}  // namespace vestral::ggml_runtime
