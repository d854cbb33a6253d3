#pragma once
// Writing `kernel-selection.json` (pretty-printed, replaced atomically) and the start-up load
// that turns any file that is not a valid current document into one and decides whether
// optional acceleration is enabled for the run.
#include <expected>
#include <filesystem>
#include <string>

#include "backend_manager/kernel_status.h"
#include "records/kernel_selection.h"
#include "sidecar/sidecar_host.h"

namespace vestral::backend_manager {

// The document's text: two-space indentation, keys in field order, no newline at the end.
std::string kernel_shell_state_text(const desktop::KernelShellState& state);
std::expected<void, std::string> write_kernel_shell_state(const std::filesystem::path& home, const desktop::KernelShellState& state);

// True when optional acceleration may be used: the host passes the topology check and the
// file is (or has just been made) a current document. Holds the kernel manager lock, as the
// commands that change the selection or the activation do.
bool load_kernel_selection(const sidecar::SidecarHost& host, KernelManagerState& manager);

}  // namespace vestral::backend_manager
