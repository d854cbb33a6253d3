#pragma once
// A child of this very executable in one of its modes, as the plugin mode starts it for the work
// a pack's native code could hang or crash in: watched to its end within a limit, its answer the
// last record it printed.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/child_watch.h"
#include "json/record.h"

namespace vestral::kernel::backend_plugin {

// Starts the executable with `args` (the mode first) and `env`, and watches it for at most `limit`;
// each stream is kept to 64 KiB. The error is why it could not start.
std::expected<WatchedChild, std::string> run_mode_child(std::vector<std::string> args, std::vector<std::string> env,
                                                        std::chrono::milliseconds limit);

// Why the child `name` gave no answer when it timed out, could not be waited for or crashed.
std::optional<std::string> abnormal_end(const WatchedChild& run, std::string_view name, std::chrono::milliseconds limit);

// The last line of `out` when the output was read whole and the line is one JSON object, with no
// key repeated within any of its objects.
std::optional<std::string_view> last_object_text(const WatchedOutput& out);

// The record on the last line of `out`, read as a `T`. A key repeated or a member of the wrong
// type makes it none: a broken or compromised child is not read as having said something.
template <class T>
std::optional<T> last_record(const WatchedOutput& out) {
    auto text = last_object_text(out);
    if (!text) return std::nullopt;
    auto record = json::from_text<T>(*text);
    if (!record) return std::nullopt;
    return std::move(*record);
}

}  // namespace vestral::kernel::backend_plugin
