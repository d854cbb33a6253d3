/*
 * Carries out the pack commands by running backend-plugin jobs and checking what they report.
 * Install and import share one routine that, under the kernel manager lock, reads the host's
 * topology, runs the job and compares the resulting pack with that topology. Uninstall takes the
 * same lock. All three settle the backend name and home folder before the job, and build the
 * status they return from a new reading once the lock is free. The size query takes no lock and
 * leaves out backends it cannot describe properly.
 */
#include "backend_manager/kernel_commands.h"

#include <mutex>

#include "backend_manager/plugin_jobs.h"
#include "backend_plugin_host/plugin_host.h"
#include "config/paths.h"
#include "desktop_log/desktop_log.h"

namespace vestral::backend_manager {

namespace {

using desktop_log::append_desktop_log_line;

// The home of a command that names an accelerated backend.
Managed<std::filesystem::path> accelerated_command_home(const std::string& backend) {
    // "cpu" is refused here like a misspelt name, so the code behind this check only meets
    // "vulkan", "cuda" or "hip".
    if (!is_accelerated_backend(backend)) return fail_with(kinds::kUnknownBackend, unknown_backend_text(backend));
    auto home = config::resolve_home_dir();
    if (!home) return fail_with(kinds::kIo, std::string(config::kHomeDirUnresolved));
    return *home;
}

// Under the kernel manager lock: the pack `run` installs, checked against the host's status.
template <class Run>
Managed<void> install_checked(const sidecar::SidecarHost& host, const std::string& backend, KernelManagerState& manager, Run run) {
    std::lock_guard lock(manager.lock);
    // Read before the job, so a host that fails the topology check stops the command before any
    // pack is prepared. The same reading is then what the pack is checked against.
    auto status = read_core_topology(host);
    if (!status) return fail_with(kinds::kIo, status.error());
    PreparedPack pack = run();
    if (!pack) return std::unexpected(backend_error_from_failure(pack.error()));
    return check_prepared_provider(backend, *status, *pack);
}

// The uninstall run's outcome as an error text, or nothing when the pack is gone.
std::optional<std::string> uninstall_error(const sidecar::SidecarHost& host, const std::string& backend) {
    auto records = run_plugin_job(host, {"uninstall", backend});
    if (!records) return records.error();
    // Code and message are joined into one text, e.g. "pack_in_use: still loaded". The caller
    // searches that text, so the code has to stay in it.
    if (auto failure = desktop::plugin_failure_record(*records)) return failure->code + ": " + failure->message;
    if (!desktop::find_uninstalled_record(*records)) return std::string("backend plugin command returned no uninstall report");
    return std::nullopt;
}

// Under the kernel manager lock from the in-use check to the removal, so no switch can activate
// the pack, nor an install or import replace it, in between.
Managed<void> uninstall_unused(const sidecar::SidecarHost& host, const std::string& backend, KernelManagerState& manager) {
    std::lock_guard lock(manager.lock);
    auto status = read_core_topology(host);
    if (!status) return fail_with(kinds::kIo, status.error());
    // `backend` is never "cpu" here because the callers have checked it, so a host on the CPU, for
    // which active_backend gives "cpu", blocks no removal. With "cuda" active, removing "cuda"
    // stops here and removing "hip" goes on.
    if (active_backend(*status) == backend) {
        return fail_with(kinds::kPackInUse, "cannot delete the in-use acceleration pack; switch away first");
    }
    if (auto error = uninstall_error(host, backend)) {
        // The plugin run can refuse as well, and by now its failure is only text, so the kind is
        // recovered by searching for either spelling. This must come before the text is moved into
        // the error.
        const bool in_use = error->find("pack_in_use") != std::string::npos || error->find("in-use") != std::string::npos;
        return fail_with(in_use ? kinds::kPackInUse : kinds::kIo, std::move(*error));
    }
    return {};
}

std::expected<desktop::BackendProviderDescriptionView, std::string> describe(const sidecar::SidecarHost& host,
                                                                            const std::string& backend) {
    auto records = run_plugin_job(host, {"describe-provider", backend});
    if (!records) return std::unexpected(records.error());
    return desktop::select_provider_description(*records);
}

}  // namespace

Managed<KernelStatus> kernel_install(PluginCancelMark mark, sidecar::SidecarHost& host, std::string backend,
                                     KernelManagerState& manager) {
    auto home = accelerated_command_home(backend);
    if (!home) return std::unexpected(home.error());
    // The lambda captures by reference, which holds because install_checked calls it before
    // returning and does not keep it.
    auto installed = install_checked(host, backend, manager, [&] { return run_prepare_job(host, backend, mark); });
    if (!installed) return std::unexpected(installed.error());
    return current_kernel_status(host, *home);
}

Managed<KernelStatus> kernel_uninstall(sidecar::SidecarHost& host, std::string backend, KernelManagerState& manager) {
    auto home = accelerated_command_home(backend);
    if (!home) return std::unexpected(home.error());
    auto removed = uninstall_unused(host, backend, manager);
    if (!removed) return std::unexpected(removed.error());
    return current_kernel_status(host, *home);
}

Managed<KernelStatus> kernel_import(PluginCancelMark mark, sidecar::SidecarHost& host, std::string backend, std::string path,
                                    bool enable, KernelManagerState& manager, sidecar::DaemonSupervisor& supervisor,
                                    engine_activity::EngineActivityRegistry& activity, media_grants::PickedFolders& picked,
                                    std::string_view window) {
    auto home = accelerated_command_home(backend);
    if (!home) return std::unexpected(home.error());
    // The pick is used up by this call, so it comes after the name and home checks: a wrong
    // backend name does not cost the user the picked folder.
    if (auto taken = media_grants::take_picked_folder(picked, window, path); !taken) return fail_with(kinds::kIo, taken.error());
    // The lock is released before enabling: the switch takes it again.
    auto imported = install_checked(host, backend, manager, [&] { return run_import_job(host, backend, path, mark); });
    if (!imported) return std::unexpected(imported.error());
    if (enable) return switch_kernel_backend(KernelSwitchStates{host, supervisor, manager, activity}, backend, mark);
    return current_kernel_status(host, *home);
}

std::expected<std::map<std::string, KernelManifestSizeEntry>, std::string> kernel_manifest_sizes(sidecar::SidecarHost& host) {
    // A failed topology check fails the whole query, while a backend that cannot be described
    // below is only logged and left out of the map.
    auto status = read_core_topology(host);
    if (!status) return std::unexpected(status.error());
    const std::string& host_abi = status->host_abi.fingerprint;
    std::map<std::string, KernelManifestSizeEntry> sizes;
    for (const std::string backend : {"vulkan", "cuda", "hip"}) {
        auto description = describe(host, backend);
        if (!description) {
            append_desktop_log_line("kernel-provider: " + backend + " unavailable: " + description.error(), false);
            continue;
        }
        const desktop::BackendProviderDescriptionView& d = *description;
        // The empty check matters because two empty fingerprints would otherwise compare equal.
        // With host ABI "A", a description for "B" is left out, as is one that names another
        // vendor or has no target packs.
        if (d.vendor != backend || host_abi.empty() || d.host_abi_fingerprint != host_abi || d.target_pack_count == 0) {
            append_desktop_log_line("kernel-provider: invalid " + backend + " description omitted", false);
            continue;
        }
        // The values are matched to the struct's fields by position. Most share one integer type,
        // so a swapped pair would still compile; keep this order in step with the struct.
        sizes[backend] = KernelManifestSizeEntry{"signed-" + backend + "-provider", d.catalog_activated_pack_count, d.size_bytes,
                                                 d.plugin_size_bytes, d.vendor_size_bytes, d.required_download_size_bytes,
                                                 d.required_plugin_download_size_bytes, d.required_vendor_download_size_bytes};
    }
    return sizes;
}

// Takes no kernel manager lock: an install or import holds that lock while its job runs, and a
// cancel that waited for it would come too late.
void kernel_cancel_download() { backend_plugin_host::cancel_plugin_download(); }

}  // namespace vestral::backend_manager
