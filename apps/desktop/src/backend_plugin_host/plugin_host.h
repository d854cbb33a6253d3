#pragma once
// Runs the kernel executable in its backend-plugin mode ("__vestral-backend-plugin" then the
// verb and its arguments): one JSON record per output line, the last line of the error output
// for a failure, and one "gpu-provider: …" log line per stage. The one cancellable run at a time
// (a download or an import) is registered so the user can stop it: its whole process group ends.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "platform/process_child.h"
#include "sidecar/sidecar_host.h"

namespace vestral::backend_plugin_host {

// The records in arrival order, and the line of the last one: its text still shows a key given
// twice, which the parsed value no longer does.
struct PluginRecords : std::vector<json::Value> {
    std::string last_line;
};
using RecordCallback = std::function<void(const json::Value&)>;

inline constexpr std::string_view kPluginModeArgument = "__vestral-backend-plugin";
inline constexpr std::string_view kPluginCancelledText = "backend plugin command cancelled";
// The longest output line a controller may write, far beyond any record it writes.
inline constexpr std::size_t kMaxRecordLineBytes = 16u << 20;
// The most values one line may parse into: a line of small values builds tens of times its bytes.
inline constexpr std::size_t kMaxRecordValues = 1u << 20;

// The user's cancels so far. A cancellable run answers to the cancels made after the mark its
// command took when it was queued, so one pressed while the command still waits is not lost,
// and none pressed before it applies.
struct PluginCancelMark {
    std::uint64_t cancels = 0;
};
PluginCancelMark plugin_cancel_mark();

// Blocks until the controller has exited; `on_record` sees each record as it arrives.
std::expected<PluginRecords, std::string> run_backend_plugin_host(const sidecar::SidecarHost& host,
                                                                  const std::vector<std::string>& arguments,
                                                                  const RecordCallback& on_record = {},
                                                                  PluginCancelMark mark = plugin_cancel_mark());

// The registration of the running cancellable controller.
struct ActivePluginController {
    std::mutex slot_mutex;
    std::optional<platform::ChildProcess> slot;  // unreaped while registered
    std::atomic<uint32_t> pid{0};
    std::atomic<std::uint64_t> cancels{0};  // the user's cancels, counted
    std::atomic<unsigned> ended{0};         // the exit's held cancels, which no run clears
};
ActivePluginController& active_plugin_controller();

// Ends the registered controller's process group, if one is registered.
void cancel_registered_controller();
// Counts the user's cancel, then ends the registered controller.
void cancel_plugin_download();
// Whether the exit's cancel is held or the user has cancelled since `mark`.
bool plugin_cancel_requested(PluginCancelMark mark);

// The exit's cancel: it ends the registered controller, and while it is held every cancellable
// run is cancelled, a run yet to start too, so an exit never waits for one whose task it let start.
class PluginRunsEnded {
public:
    PluginRunsEnded();
    ~PluginRunsEnded();
    PluginRunsEnded(const PluginRunsEnded&) = delete;
    PluginRunsEnded& operator=(const PluginRunsEnded&) = delete;
};

// "gpu-provider: " and the stage's compact JSON object, its keys in ascending byte order.
std::string gpu_provider_log_line(const std::vector<std::string>& arguments, std::string_view outcome,
                                  const json::Value* record, std::optional<int> exit_code);

}  // namespace vestral::backend_plugin_host
