#pragma once
// A child of this very executable in one of its modes, as the plugin mode starts it for the work
// a pack's native code could hang or crash in: watched to its end within a limit, its answer the
// last record it printed.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_watch.h"
#include "json/value.h"

namespace vestral::kernel::backend_plugin {

// Starts the executable with `args` (the mode first) and `env`, and watches it for at most `limit`;
// each stream is kept to 64 KiB. The error is why it could not start.
std::expected<WatchedChild, std::string> run_mode_child(std::vector<std::string> args, std::vector<std::string> env,
                                                        std::chrono::milliseconds limit);

// Why the child `name` gave no answer when it timed out, could not be waited for or crashed.
std::optional<std::string> abnormal_end(const WatchedChild& run, std::string_view name, std::chrono::milliseconds limit);

// The record on the last line of `out`, if it is one and the output was read whole, and a text
// member of it (empty if none).
std::optional<json::Value> last_record(const WatchedOutput& out);
std::string text_of(const json::Value& v, std::string_view key);

}  // namespace vestral::kernel::backend_plugin
