#pragma once
// What a verb works on: the home, the signed catalog, and the one catalog pack that fits the
// requested backend, this build's host ABI and the live device.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "backend/backend_vendor.h"
#include "backend/catalog_backend.h"
#include "backend_plugin/plugin_mode.h"
#include "backend_plugin/plugin_records.h"
#include "catalog/model_catalog.h"

namespace vestral::kernel::backend_plugin {

// "vulkan", "cuda" and "hip" exactly; none for anything else.
std::optional<backend::BackendVendor> accelerated_vendor(std::string_view name);

std::expected<std::filesystem::path, PluginFailure> plugin_home(const PluginSettings& settings);
std::expected<catalog::ModelCatalog, PluginFailure> plugin_catalog(const PluginSettings& settings,
                                                                   const std::filesystem::path& home);
std::expected<LiveDevice, PluginFailure> live_device(const PluginSettings& settings, backend::BackendVendor vendor);

struct SelectedPack {
    backend::CatalogBackend entry;
    LiveDevice live;
    std::filesystem::path pack_dir;
};

// The catalog pack the live device selects, and where it is installed.
std::expected<SelectedPack, PluginFailure> select_live_pack(const PluginSettings& settings,
                                                            const std::filesystem::path& home,
                                                            const catalog::ModelCatalog& catalog,
                                                            backend::BackendVendor vendor);

// The home and the pack the live device selects there.
struct HomeSelection {
    std::filesystem::path home;
    SelectedPack pack;
};
std::expected<HomeSelection, PluginFailure> select_in_home(const PluginSettings& settings, backend::BackendVendor vendor);

PluginFailure verification_failure(std::string_view code, std::string message);

}  // namespace vestral::kernel::backend_plugin
