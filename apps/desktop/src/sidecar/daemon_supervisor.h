#pragma once
// The managed kernel child and the server-mode child, with the one permit that keeps starts,
// stops, restarts and switches from overlapping, the crash count and the CPU-forced latch.
// Lock order wherever more than one is held: ensure_lock, managed, remote_server, starting_server,
// last_error.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <string>
#include <string_view>

#include "records/daemon_records.h"
#include "records/devices_probe.h"
#include "sidecar/daemon_process.h"

namespace vestral::sidecar {

// How long a start waits; tests shorten them.
struct ReadinessLimits {
    std::chrono::milliseconds ready_timeout{30'000};
    std::chrono::milliseconds ready_poll{250};
    std::chrono::milliseconds provider_timeout{5'000};
    std::chrono::milliseconds provider_poll{100};
};

struct DaemonSupervisor {
    std::mutex last_error_mutex;
    std::optional<std::string> last_error;
    std::mutex managed_mutex;
    std::optional<ManagedDaemon> managed;
    std::mutex remote_server_mutex;
    std::optional<ManagedDaemon> remote_server;
    // Under the same lock: why the server-mode child ended on its own, kept for the next read (the
    // exit watch may be the one that saw it) and dropped by that read, a start or a stop.
    std::optional<std::string> remote_server_exit;
    // The server-mode child from its spawn until it answers as this instance. Its start waits for
    // that under the remote-server lock (never the managed one, which status reads take); the exit
    // teardown ends it here, taking no other lock first.
    std::mutex starting_server_mutex;
    std::optional<ManagedDaemon> starting_server;
    std::binary_semaphore start_permit{1};
    std::atomic<uint32_t> consecutive_crashes{0};
    std::mutex ensure_lock;
    std::atomic<bool> cpu_forced{false};
    std::atomic<bool> consult_backend_status{false};
    ReadinessLimits limits;
    // How long a media upload to the kernel may go without a byte moving; tests shorten it.
    std::chrono::milliseconds upload_stall_limit{30'000};
    // Raised while the run ends: the media uploads to the kernel end, those begun later at once.
    std::shared_ptr<std::atomic<bool>> uploads_ended = std::make_shared<std::atomic<bool>>(false);
    // Told of each change of the managed child, outside every supervisor lock: true when a start
    // spawned one, false once it is ready, failed, stopped or exited. Set before supervision starts.
    std::function<void(bool starting)> on_transition;
    // The managed child that became ready; the exit watch looks after it from then on.
    std::atomic<uint32_t> ready_pid{0};
    // Set by the exit teardown before it takes any lock: no kernel starts after it.
    std::atomic<bool> torn_down{false};
    // Last, so it stops before the members it reads go.
    std::jthread exit_watch;
};

// Why a start after the exit teardown spawns nothing.
inline constexpr std::string_view kSupervisionEndedText =
    "Vestral sidecar supervision has ended: the application is quitting.";

// Milliseconds since the epoch of the last recorded kernel exit; 0 when none.
extern std::atomic<uint64_t> last_crash_epoch_ms;

// The status record plus the provider that failed when a start fell back to the CPU.
struct DaemonStatus {
    desktop::DaemonStatusView view;
    std::optional<std::string> failed_provider;
};

struct SpawnedDaemon {
    std::string addr;  // host:port
    std::string token;
    uint32_t pid = 0;
};

struct DaemonEndpoint {
    std::string url;
    std::string token;
    uint32_t pid = 0;
};

class PermitGuard {
public:
    explicit PermitGuard(DaemonSupervisor& s) : s_(s) { s_.start_permit.acquire(); }
    ~PermitGuard() { s_.start_permit.release(); }
    PermitGuard(const PermitGuard&) = delete;
    PermitGuard& operator=(const PermitGuard&) = delete;

private:
    DaemonSupervisor& s_;
};

std::optional<std::string> read_last_error(DaemonSupervisor& s);
void store_last_error(DaemonSupervisor& s, std::optional<std::string> error);

// Kill, reap and drop the slot's child (errors ignored).
void terminate_daemon_child(std::optional<ManagedDaemon>& slot);
DaemonStatus describe_managed_daemon(const ManagedDaemon& child, std::optional<std::string> last_error);

// Inspection of the managed slot (caller holds managed_mutex): a view of the running child,
// a not-running view after an exit (crash recorded), or nothing for an empty slot.
std::expected<std::optional<DaemonStatus>, std::string> poll_daemon_exit(DaemonSupervisor& s);
// Once the child exited: its last output is in daemon.log before the log is quoted.
void flush_daemon_output(const ManagedDaemon& child);
void record_daemon_crash(DaemonSupervisor& s, const platform::ExitStatus& status,
                         const std::optional<std::filesystem::path>& home);
// The desktop.log record of a kernel exit under `event`, with the redacted end of daemon.log.
void log_kernel_exit(std::string_view event, const platform::ExitStatus& status,
                     const std::optional<std::filesystem::path>& home);

// Readiness and provider proof of a freshly spawned child.
std::optional<std::string> check_daemon_startup(DaemonSupervisor& s, uint32_t pid,
                                                const std::optional<std::filesystem::path>& home);
std::expected<void, std::string> await_daemon_ready(const SpawnedDaemon& spawned, DaemonSupervisor& s,
                                                    const std::optional<std::filesystem::path>& home);
std::expected<void, std::string> verify_daemon_provider(const SpawnedDaemon& spawned, const std::string& provider,
                                                        DaemonSupervisor& s,
                                                        const std::optional<std::filesystem::path>& home);
std::expected<desktop::HealthProbe, std::string> probe_daemon_health(const std::string& addr);
std::expected<desktop::DevicesProbe, std::string> probe_daemon_devices(const std::string& addr);

// The supervisor's operations; callers of ensure/spawn/restart hold start_permit.
std::expected<DaemonStatus, std::string> ensure_daemon_running(DaemonSupervisor& s, const SidecarHost& host,
                                                               const std::optional<std::filesystem::path>& explicit_executable,
                                                               const std::optional<std::string>& requested_backend);
std::expected<SpawnedDaemon, std::string> spawn_managed_daemon(DaemonSupervisor& s, const SidecarHost& host,
                                                               const std::optional<std::filesystem::path>& explicit_executable,
                                                               bool force_cpu);
std::expected<DaemonStatus, std::string> stop_managed_daemon(DaemonSupervisor& s);
std::expected<DaemonStatus, std::string> restart_daemon_for_backend(
    DaemonSupervisor& s, const SidecarHost& host, const std::optional<std::filesystem::path>& explicit_executable,
    const std::optional<std::string>& requested_backend);
void shutdown_daemon_supervisor(DaemonSupervisor& s);
// After a teardown the run went on (a relaunch failed): kernels may start again.
void resume_daemon_supervision(DaemonSupervisor& s);
// Reaps the ready managed child and the server-mode child as soon as they exit (checked every
// `period`), records each exit as an inspection does and reports the managed child's transition;
// nothing restarts either until the next start.
void start_daemon_exit_watch(DaemonSupervisor& s, std::chrono::milliseconds period = std::chrono::milliseconds(100));
std::expected<DaemonStatus, std::string> read_daemon_status(DaemonSupervisor& s);
std::expected<DaemonEndpoint, std::string> managed_daemon_endpoint(DaemonSupervisor& s);
void emit_kernel_fallback(const SidecarHost& host, const std::string& selected, const std::string& reason);

}  // namespace vestral::sidecar
