#pragma once
// Moving the running kernel to another backend: prepare and check the provider, wait until no
// capture or transcription uses the kernel, activate, restart, check that the restarted kernel
// runs what was prepared, fall back to the CPU when anything after the preparation fails, and
// record the preference.
#include <string>

#include "backend_manager/kernel_status.h"
#include "backend_plugin_host/plugin_host.h"
#include "engine_activity/engine_activity.h"
#include "sidecar/daemon_supervisor.h"

namespace vestral::backend_manager {

struct KernelSwitchStates {
    const sidecar::SidecarHost& host;
    sidecar::DaemonSupervisor& supervisor;
    KernelManagerState& manager;
    engine_activity::EngineActivityRegistry& activity;
};

using backend_plugin_host::PluginCancelMark;

// A command that downloads a pack takes `mark` as it is queued: the user's cancels since then end it.
Managed<KernelStatus> switch_kernel_backend(const KernelSwitchStates& states, const std::string& backend, PluginCancelMark mark);

// Restarts the kernel for `backend` and requires that it came from the kernel executable and
// that its devices prove the backend.
Managed<void> restart_kernel_with_attestation(const sidecar::SidecarHost& host, sidecar::DaemonSupervisor& supervisor,
                                              const std::string& backend);
// Deactivates and restarts on the CPU; its own failures are dropped.
void fall_back_to_cpu(const sidecar::SidecarHost& host, sidecar::DaemonSupervisor& supervisor);

// The command.
Managed<KernelStatus> kernel_switch(PluginCancelMark mark, sidecar::SidecarHost& host, std::string backend,
                                    sidecar::DaemonSupervisor& supervisor, KernelManagerState& manager, engine_activity::EngineActivityRegistry& activity);

}  // namespace vestral::backend_manager
