#pragma once
// The plugin-driven kernel commands: install (download and prepare a pack), uninstall (a pack
// that is not in use), import (a pack folder the user picked, optionally enabled at once), the
// download sizes of the three packs, and the cancel of a running download or import.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "backend_manager/kernel_switch.h"
#include "media_grants/picked_folders.h"

namespace vestral::backend_manager {

struct KernelManifestSizeEntry {
    std::string asset;
    std::optional<std::uint64_t> catalog_activated_pack_count;
    std::uint64_t size_bytes = 0;
    std::uint64_t plugin_size_bytes = 0;
    std::uint64_t vendor_size_bytes = 0;
    std::uint64_t required_download_size_bytes = 0;
    std::uint64_t required_plugin_download_size_bytes = 0;
    std::uint64_t required_vendor_download_size_bytes = 0;

    using T = KernelManifestSizeEntry;
    static constexpr auto json_record = json::record(
        "KernelManifestSizeEntry", json::lenient, json::field("asset", &T::asset),
        json::field("catalogActivatedPackCount", &T::catalog_activated_pack_count), json::field("sizeBytes", &T::size_bytes),
        json::field("pluginSizeBytes", &T::plugin_size_bytes), json::field("vendorSizeBytes", &T::vendor_size_bytes),
        json::field("requiredDownloadSizeBytes", &T::required_download_size_bytes),
        json::field("requiredPluginDownloadSizeBytes", &T::required_plugin_download_size_bytes),
        json::field("requiredVendorDownloadSizeBytes", &T::required_vendor_download_size_bytes));
};

Managed<KernelStatus> kernel_install(PluginCancelMark mark, sidecar::SidecarHost& host, std::string backend,
                                     KernelManagerState& manager);
Managed<KernelStatus> kernel_uninstall(sidecar::SidecarHost& host, std::string backend, KernelManagerState& manager);
// `path` must be a folder the user picked in the dialog of `window`; the pick is used up.
Managed<KernelStatus> kernel_import(PluginCancelMark mark, sidecar::SidecarHost& host, std::string backend, std::string path,
                                    bool enable, KernelManagerState& manager, sidecar::DaemonSupervisor& supervisor,
                                    engine_activity::EngineActivityRegistry& activity, media_grants::PickedFolders& picked,
                                    std::string_view window);
std::expected<std::map<std::string, KernelManifestSizeEntry>, std::string> kernel_manifest_sizes(sidecar::SidecarHost& host);
void kernel_cancel_download();

}  // namespace vestral::backend_manager
