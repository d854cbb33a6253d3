#pragma once
// The plugin runs of the kernel commands: progress records mapped to "kernel://progress"
// events (one per phase at most every 150 ms, a phase change at once), and the prepare and
// import runs, whose outcome is the installed pack or a failure record.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "backend_plugin_host/plugin_host.h"
#include "json/record.h"
#include "records/backend_plugin_records.h"
#include "sidecar/sidecar_host.h"

namespace vestral::backend_manager {

struct KernelProgressEvent {
    std::string backend;
    std::string phase;  // "downloading", "verifying" or "installing"
    std::optional<std::uint64_t> bytes_done;
    std::optional<std::uint64_t> bytes_total;
    std::optional<double> speed_bps;  // never measured here

    using T = KernelProgressEvent;
    static constexpr auto json_record =
        json::record("KernelProgressEvent", json::lenient, json::field("backend", &T::backend), json::field("phase", &T::phase),
                     json::field("bytesDone", &T::bytes_done), json::field("bytesTotal", &T::bytes_total),
                     json::field("speedBps", &T::speed_bps));
};

inline constexpr std::chrono::milliseconds kProgressInterval{150};

struct KernelProgressThrottle {
    std::optional<std::string> phase;
    std::optional<std::chrono::steady_clock::time_point> last;
};

// The event a progress record stands for; none for any other record.
std::optional<KernelProgressEvent> progress_event(const std::string& backend, const json::Value& record);

enum class ProgressVerdict { Drop, Emit, NewPhase };
// Records the instant of an event that goes out; a new phase is always let through.
ProgressVerdict throttle_progress(KernelProgressThrottle& throttle, const std::string& phase,
                                  std::chrono::steady_clock::time_point now);

// The per-record callback of the prepare and import runs: maps, throttles, logs a phase change
// as a "kernel_switch" stage and emits the event.
void emit_kernel_progress(const sidecar::SidecarHost& host, const std::string& backend, const json::Value& record,
                          KernelProgressThrottle& throttle, std::chrono::steady_clock::time_point now);

using PreparedPack = std::expected<desktop::InstalledBackendView, desktop::BackendProviderFailureView>;

// "prepare-provider" backend, with progress; cancelled by the user's cancels since `mark`.
PreparedPack run_prepare_job(const sidecar::SidecarHost& host, const std::string& backend,
                             backend_plugin_host::PluginCancelMark mark);
// "import" backend path, with progress; cancelled by the user's cancels since `mark`.
PreparedPack run_import_job(const sidecar::SidecarHost& host, const std::string& backend, const std::string& path,
                            backend_plugin_host::PluginCancelMark mark);

// A plugin run of a job that cannot hand its result back (it threw) gives
// "backend plugin worker failed: {what}".
std::expected<std::vector<json::Value>, std::string> run_plugin_job(const sidecar::SidecarHost& host,
                                                                    const std::vector<std::string>& arguments);

}  // namespace vestral::backend_manager
