#pragma once
// The daemon commands of the command table: each takes the supervisor (and the host where it
// starts a kernel) and returns its result record or the error text.
#include <expected>
#include <string>

#include "records/daemon_records.h"
#include "sidecar/daemon_supervisor.h"

namespace vestral::sidecar {

std::expected<desktop::DaemonStatusView, std::string> daemon_start(const SidecarHost& host, DaemonSupervisor& s);
std::expected<desktop::DaemonStatusView, std::string> daemon_restart(const SidecarHost& host, DaemonSupervisor& s);
std::expected<desktop::DaemonStatusView, std::string> daemon_stop(const SidecarHost& host, DaemonSupervisor& s);
std::expected<desktop::DaemonStatusView, std::string> daemon_status(DaemonSupervisor& s);
std::expected<desktop::DaemonEndpointView, std::string> daemon_endpoint(DaemonSupervisor& s);
desktop::DaemonCrashSignalView daemon_crash_signal(DaemonSupervisor& s);

}  // namespace vestral::sidecar
