#pragma once
// The kernel view of the front end's kernel settings: the backend the host runs, each backend's
// pack state, the stored preference and whether the acceleration prompt is due; and the kernel
// manager lock that the choice, switch, import, install and uninstall hold.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend_manager/backend_manager_error.h"
#include "records/kernel_selection.h"

namespace vestral::backend_manager {

struct KernelManagerState {
    std::mutex lock;
};

struct KernelBackendStatus {
    std::string backend;
    bool ready = false;
    bool is_bundled_default = false;
    std::optional<std::string> installed_core_version;
    std::optional<std::uint64_t> installed_size_bytes;
    bool needs_update = false;
    std::optional<std::string> library_state;

    using T = KernelBackendStatus;
    static constexpr auto json_record = json::record(
        "KernelBackendStatus", json::lenient, json::field("backend", &T::backend), json::field("ready", &T::ready),
        json::field("isBundledDefault", &T::is_bundled_default), json::field("installedCoreVersion", &T::installed_core_version),
        json::field("installedSizeBytes", &T::installed_size_bytes), json::field("needsUpdate", &T::needs_update),
        json::field("libraryState", &T::library_state, json::omit_if_absent));
};

struct KernelMaintenanceView {
    desktop::MaintenanceConsent consent = desktop::MaintenanceConsent::Unknown;
    std::optional<std::string> degraded_reason;
    std::optional<std::string> pending_backend;
    std::optional<std::string> pending_core_version;
    std::optional<std::string> pending_install_state;
    std::optional<std::uint64_t> retry_not_before_unix_seconds;
    std::uint32_t attempt_count = 0;
    bool prompt_required = false;
    std::uint64_t quarantine_count = 0;

    using T = KernelMaintenanceView;
    static constexpr auto json_record = json::record(
        "KernelMaintenanceView", json::lenient, json::field("consent", &T::consent), json::field("degradedReason", &T::degraded_reason),
        json::field("pendingBackend", &T::pending_backend), json::field("pendingCoreVersion", &T::pending_core_version),
        json::field("pendingInstallState", &T::pending_install_state),
        json::field("retryNotBeforeUnixSeconds", &T::retry_not_before_unix_seconds), json::field("attemptCount", &T::attempt_count),
        json::field("promptRequired", &T::prompt_required), json::field("quarantineCount", &T::quarantine_count));
};

struct KernelStatus {
    std::string distribution_mode = "neutral_plugin_host";
    std::string selected;
    std::string last_good;
    std::string preferred;
    std::optional<std::string> app_core_version;
    std::optional<std::string> core_version;
    std::vector<KernelBackendStatus> backends;
    KernelMaintenanceView maintenance;
    // Why the kernel runs on the CPU although a pack is activated; none when it is not so.
    std::optional<std::string> fallback_reason;

    using T = KernelStatus;
    static constexpr auto json_record = json::record(
        "KernelStatus", json::lenient, json::field("distributionMode", &T::distribution_mode), json::field("selected", &T::selected),
        json::field("lastGood", &T::last_good), json::field("preferred", &T::preferred),
        json::field("appCoreVersion", &T::app_core_version), json::field("coreVersion", &T::core_version),
        json::field("backends", &T::backends), json::field("maintenance", &T::maintenance),
        json::field("fallbackReason", &T::fallback_reason));
};

KernelStatus build_kernel_status(const desktop::BackendPluginHostStatus& status, const desktop::KernelShellState& state,
                                 std::span<const desktop::InstalledBackendView> packs);

// The installed packs a "list" run names; a failed run is the error text.
std::expected<std::vector<desktop::InstalledBackendView>, std::string> list_runtime_packs(const sidecar::SidecarHost& host);
// As above, a failed listing counting as no packs.
std::vector<desktop::InstalledBackendView> installed_packs_or_none(const sidecar::SidecarHost& host);

// Topology, packs and the selection document, read afresh.
Managed<KernelStatus> current_kernel_status(const sidecar::SidecarHost& host, const std::filesystem::path& home);

// The commands.
std::expected<KernelStatus, std::string> kernel_status(sidecar::SidecarHost& host);
Managed<void> kernel_record_maintenance_choice(std::string backend, std::optional<bool> enabled,
                                               KernelManagerState& manager);

}  // namespace vestral::backend_manager
