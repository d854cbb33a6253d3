#include "backend_plugin/pack_selection.h"

#include "backend/backend_activation_error.h"
#include "backend/build_host_abi.h"
#include "backend/install_tree.h"
#include "catalog/catalog_backend_resolution.h"
#include "backend_plugin/pack_store.h"
#include "catalog/catalog_error.h"
#include "config/paths.h"
#include "kernel_catalog.h"

namespace vestral::kernel::backend_plugin {

using backend::BackendVendor;

std::optional<BackendVendor> accelerated_vendor(std::string_view name) {
    for (BackendVendor v : {BackendVendor::Vulkan, BackendVendor::Cuda, BackendVendor::Hip}) {
        if (backend::backend_vendor_name(v) == name) return v;
    }
    return std::nullopt;
}

PluginFailure verification_failure(std::string_view code, std::string message) {
    return {"verification", std::string(code), std::move(message), std::nullopt};
}

std::expected<std::filesystem::path, PluginFailure> plugin_home(const PluginSettings& settings) {
    if (settings.home) return *settings.home;
    return std::unexpected(io_failure("home_unresolved", std::string(config::kHomeDirUnresolved)));
}

std::expected<catalog::ModelCatalog, PluginFailure> plugin_catalog(const PluginSettings& settings,
                                                                   const std::filesystem::path& home) {
    auto loaded = load_kernel_catalog(settings.trust, home);
    if (!loaded) return std::unexpected(io_failure("catalog_unavailable", catalog::fmt_catalog_error(loaded.error())));
    return std::move(*loaded);
}

std::expected<LiveDevice, PluginFailure> live_device(const PluginSettings& settings, BackendVendor vendor) {
    if (settings.live_device) return *settings.live_device;
    return std::unexpected(PluginFailure{
        "unsupported_device", "device_discovery_failed",
        backend::BackendActivationError::discovery_failed(backend::backend_vendor_name(vendor),
                                                          "this build has no live device probe")
            .to_string(),
        std::nullopt});
}

std::expected<SelectedPack, PluginFailure> select_live_pack(const PluginSettings& settings,
                                                            const std::filesystem::path& home,
                                                            const catalog::ModelCatalog& catalog, BackendVendor vendor) {
    auto live = live_device(settings, vendor);
    if (!live) return std::unexpected(live.error());
    auto entry = catalog::select_compatible_backend_pack(catalog, vendor, backend::build_host_abi_identity(),
                                                         live->device_target, live->driver_version);
    if (!entry) {
        return std::unexpected(PluginFailure{
            "unsupported_device", "no_signed_pack",
            backend::BackendActivationError::no_signed_pack_for_target(live->device_target,
                                                                       catalog::fmt_backend_selection_error(entry.error()))
                .to_string(),
            std::nullopt});
    }
    auto dir = backend::backend_pack_directory(home / "backends", *entry);
    if (!dir) return std::unexpected(verification_failure("no_signed_pack", dir.error().to_string()));
    return SelectedPack{std::move(*entry), std::move(*live), std::move(*dir)};
}

std::expected<HomeSelection, PluginFailure> select_in_home(const PluginSettings& settings, BackendVendor vendor) {
    auto home = plugin_home(settings);
    if (!home) return std::unexpected(home.error());
    auto catalog = plugin_catalog(settings, *home);
    if (!catalog) return std::unexpected(catalog.error());
    auto pack = select_live_pack(settings, *home, *catalog, vendor);
    if (!pack) return std::unexpected(pack.error());
    return HomeSelection{std::move(*home), std::move(*pack)};
}

}  // namespace vestral::kernel::backend_plugin
