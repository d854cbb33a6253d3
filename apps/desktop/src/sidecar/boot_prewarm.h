#pragma once
// Starting the managed kernel right after setup.
#include "sidecar/daemon_supervisor.h"

namespace vestral::sidecar {

// Runs to completion on the calling (task) thread; its failures are desktop log lines only.
void boot_daemon_prewarm(const SidecarHost& host, DaemonSupervisor& s, bool consult_backend_status);
// Called once by the setup hook after the kernel selection was loaded: the tray follows the
// supervisor's transitions, the exit watch starts, and the prewarm runs on the given task runner
// without being waited for.
void start_daemon_supervision(const SidecarHost& host, DaemonSupervisor& s, bool consult_backend_status,
                              const std::function<bool(std::function<void()>)>& spawn_task);

}  // namespace vestral::sidecar
