/*
 * Builds the kernel view from three sources: the host's status, the stored selection document and
 * the list of installed packs. build_kernel_status does the merging without any input or output of
 * its own, and current_kernel_status gathers the inputs for it. A failed topology check is an
 * error, but a failed pack listing only counts as no packs. The maintenance choice is the one
 * function here that writes, and it does so under the kernel manager lock.
 */
#include "backend_manager/kernel_status.h"

#include <algorithm>
#include <array>

#include "backend_manager/kernel_selection_store.h"
#include "backend_manager/plugin_jobs.h"
#include "config/paths.h"

namespace vestral::backend_manager {

namespace {

using desktop::InstalledBackendView;

// Also the order of the entries in the view's backend list.
constexpr std::array<std::string_view, 4> kBackendOrder{"cpu", "vulkan", "cuda", "hip"};

// A pack without a fingerprint is not bound to an ABI and counts as current for any host.
bool is_current(const InstalledBackendView& pack, const std::string& host_abi) {
    return pack.host_abi_fingerprint.empty() || pack.host_abi_fingerprint == host_abi;
}

// Prefers a pack bound to the host's ABI, then an unbound one, then whichever comes first. For
// host "A" and packs bound to "B", nothing and "A", in that order, the third is chosen. The
// pointer leads into `packs` and is valid only as long as that storage is.
const InstalledBackendView* find_installed_pack(std::string_view name, const std::string& host_abi,
                                                std::span<const InstalledBackendView> packs) {
    auto first = [&](auto&& matches) -> const InstalledBackendView* {
        auto it = std::find_if(packs.begin(), packs.end(), [&](const InstalledBackendView& p) { return p.backend_id == name && matches(p); });
        return it == packs.end() ? nullptr : &*it;
    };
    if (auto* exact = first([&](const InstalledBackendView& p) { return !p.host_abi_fingerprint.empty() && p.host_abi_fingerprint == host_abi; })) {
        return exact;
    }
    if (auto* unbound = first([](const InstalledBackendView& p) { return p.host_abi_fingerprint.empty(); })) return unbound;
    return first([](const InstalledBackendView&) { return true; });
}

// The order of the tests decides: an active backend is "in_use" even if its pack is outdated. For
// host "A", an inactive backend whose only pack is bound to "B" gives "needs_update". The CPU has
// no pack and so no state, which drops the key from the JSON.
std::optional<std::string> backend_library_state(std::string_view name, const std::string& active, bool current, bool any) {
    if (name == "cpu") return std::nullopt;
    if (name == active) return "in_use";
    if (current) return "installed";
    if (any) return "needs_update";
    return "uninstalled";
}

std::string home_dir_text() { return std::string(config::kHomeDirUnresolved); }

}  // namespace

KernelStatus build_kernel_status(const desktop::BackendPluginHostStatus& status, const desktop::KernelShellState& state,
                                 std::span<const InstalledBackendView> packs) {
    // A pack the last start could not load is not in use: the kernel runs on the CPU.
    const std::string active = status.boot_fallback ? "cpu" : active_backend(status);
    const std::string& host_abi = status.host_abi.fingerprint;
    KernelStatus view;
    if (status.boot_fallback) view.fallback_reason = status.boot_fallback->reason;
    view.selected = active;
    view.last_good = active;
    // The preference comes from the document and may differ from `selected`: with "cuda" stored
    // and the host on the CPU, the view shows "cpu" as selected and "cuda" as preferred.
    view.preferred = is_accelerated_backend(state.preferred) ? state.preferred : "cpu";
    for (std::string_view name : kBackendOrder) {
        const bool current = std::any_of(packs.begin(), packs.end(), [&](const InstalledBackendView& p) {
            return p.backend_id == name && is_current(p, host_abi);
        });
        const bool any = std::any_of(packs.begin(), packs.end(), [&](const InstalledBackendView& p) { return p.backend_id == name; });
        KernelBackendStatus entry;
        entry.backend = std::string(name);
        // The active backend is ready even when `packs` is empty, as it is after a failed listing.
        entry.ready = name == "cpu" || current || name == active;
        entry.is_bundled_default = name == "cpu";
        // Does not look at the active backend, so a pack can be in use and need an update at once.
        entry.needs_update = any && !current;
        if (const InstalledBackendView* pack = find_installed_pack(name, host_abi, packs)) entry.installed_size_bytes = pack->size_bytes;
        entry.library_state = backend_library_state(name, active, current, any);
        view.backends.push_back(std::move(entry));
    }
    view.maintenance.consent = state.consent;
    // Due only while the kernel is on the CPU although the user prefers an accelerated backend.
    // Unknown and Enabled consent both allow it; Disabled, or an earlier prompt for the same
    // backend, rules it out.
    view.maintenance.prompt_required = active == "cpu" && is_accelerated_backend(state.preferred) &&
                                       state.consent != desktop::MaintenanceConsent::Disabled &&
                                       !state.prompted_backends.contains(state.preferred);
    return view;
}

std::expected<std::vector<InstalledBackendView>, std::string> list_runtime_packs(const sidecar::SidecarHost& host) {
    auto records = run_plugin_job(host, {"list"});
    if (!records) return std::unexpected(records.error());
    return desktop::packs_from_records(*records);
}

std::vector<InstalledBackendView> installed_packs_or_none(const sidecar::SidecarHost& host) {
    auto packs = list_runtime_packs(host);
    return packs ? std::move(*packs) : std::vector<InstalledBackendView>{};
}

Managed<KernelStatus> current_kernel_status(const sidecar::SidecarHost& host, const std::filesystem::path& home) {
    auto status = read_core_topology(host);
    if (!status) return fail_with(kinds::kIo, status.error());
    return build_kernel_status(*status, desktop::read_kernel_shell_state(home), installed_packs_or_none(host));
}

std::expected<KernelStatus, std::string> kernel_status(sidecar::SidecarHost& host) {
    auto home = config::resolve_home_dir();
    if (!home) return std::unexpected(home_dir_text());
    auto status = current_kernel_status(host, *home);
    // This command reports plain text, so the error's kind is dropped here.
    if (!status) return std::unexpected(status.error().message.value_or(""));
    return std::move(*status);
}

Managed<void> kernel_record_maintenance_choice(std::string backend, std::optional<bool> enabled,
                                               KernelManagerState& manager) {
    if (!is_accelerated_backend(backend)) {
        return fail_with(kinds::kUnknownBackend, "backend '" + backend + "' does not support optional provider consent");
    }
    auto home = config::resolve_home_dir();
    if (!home) return fail_with(kinds::kIo, home_dir_text());
    // Covers the read as well as the write, so a change made by another command between the two
    // cannot be lost.
    std::lock_guard lock(manager.lock);
    desktop::KernelShellState state = desktop::read_kernel_shell_state(*home);
    state.prompted_backends.insert(backend);
    // Without a choice the backend is still marked as prompted and the consent stays as it was.
    // The consent is a single value for all backends, while prompts are recorded per backend.
    if (enabled) state.consent = *enabled ? desktop::MaintenanceConsent::Enabled : desktop::MaintenanceConsent::Disabled;
    if (auto written = write_kernel_shell_state(*home, state); !written) return fail_with(kinds::kIo, written.error());
    return {};
}

}  // namespace vestral::backend_manager
