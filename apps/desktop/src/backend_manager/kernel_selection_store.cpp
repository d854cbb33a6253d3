/*
 * Writes the kernel selection document and, at start-up, brings it to the current version. The
 * load holds the kernel manager lock throughout, checks the host first and touches the document
 * only when that check passes.
 */
#include "backend_manager/kernel_selection_store.h"

#include <mutex>

#include "backend_manager/backend_manager_error.h"
#include "backend_plugin_host/plugin_host.h"
#include "common/atomic_write.h"
#include "common/file_io.h"
#include "config/paths.h"
#include "desktop_log/desktop_log.h"

namespace vestral::backend_manager {

using desktop_log::append_desktop_log_line;

std::string kernel_shell_state_text(const desktop::KernelShellState& state) {
    return json::to_text(state, json::Style::Pretty);
}

std::expected<void, std::string> write_kernel_shell_state(const std::filesystem::path& home, const desktop::KernelShellState& state) {
    if (auto created = create_dir_all(home, kPrivateFolderMode); !created) return std::unexpected(created.error().to_string());
    auto written = write_file_atomically(home / desktop::kKernelSelectionFileName, kernel_shell_state_text(state), kPrivateFileMode);
    if (!written) return std::unexpected(written.error().to_string());
    return {};
}

bool load_kernel_selection(const sidecar::SidecarHost& host, KernelManagerState& manager) {
    std::lock_guard lock(manager.lock);
    auto home = config::resolve_home_dir();
    if (!home) return false;
    // The result of the deactivate run is ignored, since acceleration is reported as disabled
    // either way.
    if (auto topology = read_core_topology(host); !topology) {
        (void)backend_plugin_host::run_backend_plugin_host(host, {"deactivate"});
        append_desktop_log_line("kernel-selection: optional acceleration disabled because " + topology.error(), false);
        return false;
    }
    // This state is what gets written if the file has to be replaced. It does not tell whether the
    // file itself was current, so the raw bytes are parsed again below, and a file already at the
    // current version is left untouched.
    const desktop::KernelShellState state = desktop::read_kernel_shell_state(*home);
    if (auto bytes = read_file(*home / desktop::kKernelSelectionFileName)) {
        auto current = desktop::kernel_shell_state_from_bytes(*bytes);
        if (current && current->schema_version == desktop::kKernelShellStateVersion) return true;
    }
    if (auto written = write_kernel_shell_state(*home, state); !written) {
        append_desktop_log_line("kernel-selection: could not replace legacy state with a fail-closed shell state: " + written.error(),
                                false);
        return false;
    }
    return true;
}

}  // namespace vestral::backend_manager
