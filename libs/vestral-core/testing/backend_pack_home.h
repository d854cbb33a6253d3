#pragma once
// A home prepared as the kernel's backend plugin mode leaves it: a signed cached catalog naming
// a simulated accelerator pack, the pack installed in its tree and the activation state (or a
// qualification record) naming it. Tests change one value at a time, then write it.
#include <filesystem>
#include <string>
#include <vector>

#include "backend/activation_state.h"
#include "backend/catalog_backend.h"
#include "backend/installed_backend.h"
#include "backend/qualification.h"
#include "catalog/catalog_trust.h"
#include "catalog/model_catalog.h"
#include "catalog_signing.h"

namespace vestral::testing {

// The folder of the simulated accelerator modules and one module in it ("vulkan-sim",
// "cuda-sim", "vulkan-sim-misnamed" or "vulkan-sim-empty").
std::filesystem::path simulated_accelerator(const std::string& variant);

inline constexpr std::string_view kSimulatedVulkanTarget =
    "vk_caps_0123abcd_89abcdef_0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kSimulatedDriver = "1.3.250";

struct BackendPackHome {
    std::filesystem::path home;
    CatalogSigningKey key;
    catalog::ModelCatalog catalog;        // one model and the pack's entry, activated
    std::filesystem::path plugin_source;  // the module the pack installs as its plugin
    std::vector<std::filesystem::path> library_sources;  // the libraries it installs next to it

    explicit BackendPackHome(std::filesystem::path home_dir, const std::string& plugin_variant = "vulkan-sim");

    // This build's trust with the production key replaced by this home's signing key.
    catalog::CatalogTrust trust() const;
    backend::CatalogBackend& entry() { return catalog.backends.front(); }
    // The pack also ships `source` as a runtime library under its file name.
    void add_library(const std::filesystem::path& source);

    // The catalog's entry with its plugin digest, signed and cached in the home.
    void write_catalog();
    // The catalog as a local catalog file under `identity` (not an https URL), signed with the
    // build's local-development key, which the built programs trust; false when the build has none.
    bool write_local_catalog(const std::filesystem::path& file, const std::string& identity);
    // The pack tree of the first entry: its plugin and backend.json. Returns the pack folder.
    std::filesystem::path install_pack();
    backend::ActivatedBackendPack activation_of(const backend::CatalogBackend& entry) const;
    void write_activation(const backend::ActivatedBackendPack& record);
    // A qualification record for `scope` bound to the cached catalog.
    void write_qualification(const std::string& scope);
    // write_catalog, install_pack and write_activation of the first entry.
    void write_all();
};

}  // namespace vestral::testing
