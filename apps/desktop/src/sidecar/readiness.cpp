// Inspecting the managed slot, proving a new child is this instance, proving its provider.
#include <thread>

#include "common/text.h"
#include "config/paths.h"
#include "desktop_log/desktop_log.h"
#include "desktop_log/stage_record.h"
#include "sidecar/daemon_log.h"
#include "sidecar/daemon_supervisor.h"
#include "sidecar/loopback_http.h"

namespace vestral::sidecar {

// Wall-clock milliseconds of the latest recorded crash; zero until there is one.
std::atomic<uint64_t> last_crash_epoch_ms{0};

// Returns a copy made under the lock, so the caller holds no reference into the shared state.
std::optional<std::string> read_last_error(DaemonSupervisor& s) {
    std::lock_guard lock(s.last_error_mutex);
    return s.last_error;
}

void store_last_error(DaemonSupervisor& s, std::optional<std::string> error) {
    std::lock_guard lock(s.last_error_mutex);
    s.last_error = std::move(error);
}

// Reports the child as running without checking it, so the caller must have just found that it has
// not ended.
DaemonStatus describe_managed_daemon(const ManagedDaemon& child, std::optional<std::string> last_error) {
    desktop::DaemonStatusView view;
    view.running = true;
    view.url = child.url;
    view.token = child.token;
    view.pid = child.child.pid();
    view.backend = child.backend;
    if (child.model_pack_path) view.model_pack_path = child.model_pack_path->string();
    view.binary_path = child.binary_path.string();
    view.last_error = std::move(last_error);
    return DaemonStatus{std::move(view), std::nullopt};
}

// Called before the log tail is read, so that the child's last output can be in it. A child
// without a relay has nothing to flush.
void flush_daemon_output(const ManagedDaemon& child) {
    if (child.log_relay) child.log_relay->flush();
}

void record_daemon_crash(DaemonSupervisor& s, const platform::ExitStatus& status,
                         const std::optional<std::filesystem::path>& home) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // A clock set before 1970 gives a negative count, which would become a huge time when cast to
    // unsigned; zero is stored instead.
    last_crash_epoch_ms.store(now > 0 ? static_cast<uint64_t>(now) : 0);
    s.consecutive_crashes.fetch_add(1);
    log_kernel_exit("daemon_crashed", status, home);
}

void log_kernel_exit(std::string_view event, const platform::ExitStatus& status,
                     const std::optional<std::filesystem::path>& home) {
    // Line breaks are flattened so that the event stays a single line of the desktop log.
    std::string tail = flatten_line_breaks(redacted_daemon_log_tail(home));
    desktop_log::append_desktop_log_line(
        std::string(event) + " exit_status=\"" + status.to_string() + "\" stderr_tail=\"" + tail + "\"", false);
}

// Empty when no child is managed, a running view while it lives, and a stopped view with the
// reason once it is gone. No lock is taken here for `managed`, which check_daemon_startup reads
// under managed_mutex, so the caller has to guard it.
std::expected<std::optional<DaemonStatus>, std::string> poll_daemon_exit(DaemonSupervisor& s) {
    if (!s.managed) return std::optional<DaemonStatus>{};
    auto ended = s.managed->child.try_wait();
    std::optional<std::string> message;
    if (!ended) {
        // A child that cannot be inspected is given up like one that ended, but it is not counted
        // as a crash.
        message = "Could not inspect Vestral sidecar status: " + ended.error().to_string();
    } else if (*ended) {
        message = "Vestral sidecar exited with status " + (*ended)->to_string() + ".";
        flush_daemon_output(*s.managed);
        record_daemon_crash(s, **ended, config::resolve_home_dir());
    }
    if (!message) return describe_managed_daemon(*s.managed, read_last_error(s));
    // Kept in the supervisor because the child is dropped next; later status views can still show
    // why it ended.
    store_last_error(s, message);
    s.managed.reset();
    desktop::DaemonStatusView view;
    view.last_error = message;
    return DaemonStatus{std::move(view), std::nullopt};
}

// Returns nothing while the child is alive, else the reason to stop waiting. The lock is held for
// this one check only, so the child can be stopped or replaced between two polls.
std::optional<std::string> check_daemon_startup(DaemonSupervisor& s, uint32_t pid,
                                                const std::optional<std::filesystem::path>& home) {
    std::lock_guard lock(s.managed_mutex);
    // A different pid means another spawn took the slot; its child must not be judged or reset on
    // behalf of this one.
    if (!s.managed || s.managed->child.pid() != pid) return "Vestral sidecar spawn was superseded during startup.";
    auto ended = s.managed->child.try_wait();
    // Unlike poll_daemon_exit, a failed inspection leaves the child in the slot.
    if (!ended) return "Could not inspect Vestral sidecar during startup: " + ended.error().to_string();
    if (!*ended) return std::nullopt;
    flush_daemon_output(*s.managed);
    // Read apart from the tail that record_daemon_crash logs, since this one keeps its line breaks
    // for the message.
    std::string excerpt = redacted_daemon_log_tail(home);
    record_daemon_crash(s, **ended, home);
    s.managed.reset();
    std::string status = (*ended)->to_string();
    if (excerpt.empty()) return "Vestral sidecar exited during startup with status " + status + ".";
    return "Vestral sidecar exited during startup with status " + status + ". Recent daemon.log:\n" + excerpt;
}

namespace {

// Folds three failures into one text: no reply, a status other than 200, and a body that does not
// decode. The wait loops keep that text as the latest reason, so a failed probe leads to a retry,
// not to an end.
template <class T, class Decode>
std::expected<T, std::string> probe(const std::string& addr, std::string_view path, std::string_view label,
                                    Decode decode) {
    auto reply = loopback_http_request(addr, "GET", path, std::nullopt, 3, label);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status != 200) {
        return std::unexpected("unexpected " + std::string(label) + " probe response: HTTP " +
                               std::to_string(reply->status));
    }
    auto decoded = decode(reply->body);
    if (!decoded) {
        return std::unexpected("could not parse " + std::string(label) + " probe body: " + decoded.error().message);
    }
    return std::move(*decoded);
}

}  // namespace

std::expected<desktop::HealthProbe, std::string> probe_daemon_health(const std::string& addr) {
    return probe<desktop::HealthProbe>(addr, "/health", "health", desktop::health_probe_from_bytes);
}

std::expected<desktop::DevicesProbe, std::string> probe_daemon_devices(const std::string& addr) {
    return probe<desktop::DevicesProbe>(addr, "/v1/devices", "devices", desktop::devices_probe_from_bytes);
}

std::expected<void, std::string> await_daemon_ready(const SpawnedDaemon& spawned, DaemonSupervisor& s,
                                                    const std::optional<std::filesystem::path>& home) {
    auto deadline = std::chrono::steady_clock::now() + s.limits.ready_timeout;
    std::string last_failure;
    for (;;) {
        // Checked before each probe, so a child that died is reported with its exit status and log
        // excerpt instead of as a refused connection until the timeout.
        if (auto error = check_daemon_startup(s, spawned.pid, home)) return std::unexpected(*error);
        auto health = probe_daemon_health(spawned.addr);
        if (!health) {
            last_failure = health.error();
        } else if (desktop::answers_as_instance(*health, spawned.pid, spawned.token)) {
            desktop_log::log_startup_stage("sidecar", "health_first_ok");
            return {};
        } else {
            last_failure = "daemon at " + spawned.addr + " answered but is not (yet) this instance (status=" +
                           health->status + ", pid=" + std::to_string(health->pid) + ")";
        }
        // Tested after the probe, so at least one probe runs even with a zero timeout, and the
        // last one may end past the deadline.
        if (std::chrono::steady_clock::now() >= deadline) {
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(s.limits.ready_timeout).count();
            return std::unexpected("Vestral daemon did not become ready at " + spawned.addr + " within " +
                                   std::to_string(seconds) + "s of starting: " + last_failure);
        }
        std::this_thread::sleep_for(s.limits.ready_poll);
    }
}

// Waits in the same way as await_daemon_ready, with its own limits. A devices reply that does not
// prove the provider is retried until the deadline, as the list may still change.
std::expected<void, std::string> verify_daemon_provider(const SpawnedDaemon& spawned, const std::string& provider,
                                                        DaemonSupervisor& s,
                                                        const std::optional<std::filesystem::path>& home) {
    auto deadline = std::chrono::steady_clock::now() + s.limits.provider_timeout;
    std::string last_failure;
    for (;;) {
        // A child that exits during this wait is also recorded as a crash and cleared from the
        // slot.
        if (auto error = check_daemon_startup(s, spawned.pid, home)) return std::unexpected(*error);
        auto devices = probe_daemon_devices(spawned.addr);
        if (!devices) {
            last_failure = devices.error();
        } else if (desktop::probe_proves_provider(*devices, provider)) {
            return {};
        } else {
            last_failure = "daemon did not prove the requested " + provider + " execution provider";
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Whole seconds only: a limit of 2500 ms is reported as 2s.
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(s.limits.provider_timeout).count();
            return std::unexpected("daemon did not expose the requested provider at " + spawned.addr + " within " +
                                   std::to_string(seconds) + "s: " + last_failure);
        }
        std::this_thread::sleep_for(s.limits.provider_poll);
    }
}

}  // namespace vestral::sidecar
