#pragma once
// What a verb works on: the home, the signed catalog, and the one catalog pack that fits the
// requested backend, this build's host ABI and the live device.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "backend/backend_vendor.h"
#include "backend/catalog_backend.h"
#include "backend/pull_error.h"
#include "backend_plugin/plugin_mode.h"
#include "backend_plugin/plugin_records.h"
#include "catalog/catalog_resolution.h"
#include "catalog/model_catalog.h"

namespace vestral::kernel::backend_plugin {

// "vulkan", "cuda" and "hip" exactly; none for anything else.
std::optional<backend::BackendVendor> accelerated_vendor(std::string_view name);

std::expected<std::filesystem::path, PluginFailure> plugin_home(const PluginSettings& settings);
std::expected<catalog::SignedCatalog, PluginFailure> plugin_catalog(const PluginSettings& settings,
                                                                    const std::filesystem::path& home);
struct SelectedPack {
    backend::CatalogBackend entry;
    LiveDevice live;  // empty while the pack is chosen before any is installed to probe with
    std::filesystem::path pack_dir;
};

// When the vendor has no installed pack whose image a probe could load: refuse (activate,
// describe), or choose the one catalog pack of the vendor for this build (install, import).
enum class WithoutInstalledPack { Refuse, ChooseForBuild };

// The catalog pack the live device selects, and where it is installed. The live device is the
// tests' identity when given, else what the vendor's installed pack reports.
std::expected<SelectedPack, PluginFailure> select_live_pack(const PluginSettings& settings,
                                                            const std::filesystem::path& home,
                                                            const catalog::ModelCatalog& catalog,
                                                            backend::BackendVendor vendor,
                                                            WithoutInstalledPack without = WithoutInstalledPack::Refuse);

// After an install chosen without a device: probes the new pack and checks the live device
// selects that very pack. `pack.live` holds the device afterwards.
std::expected<void, PluginFailure> confirm_for_live_device(const PluginSettings& settings,
                                                           const catalog::ModelCatalog& catalog, SelectedPack& pack);

// The home, its catalog and the pack the live device selects there. The catalog's signed bytes
// are those a qualification of the pack is bound to.
struct HomeSelection {
    std::filesystem::path home;
    catalog::SignedCatalog catalog;
    SelectedPack pack;
};
std::expected<HomeSelection, PluginFailure> select_in_home(const PluginSettings& settings, backend::BackendVendor vendor,
                                                           WithoutInstalledPack without = WithoutInstalledPack::Refuse);

PluginFailure verification_failure(std::string_view code, std::string message);
// An installed pack that fails its checks, as the boot would refuse it.
PluginFailure pack_not_installed(const backend::PullError& error);

}  // namespace vestral::kernel::backend_plugin
