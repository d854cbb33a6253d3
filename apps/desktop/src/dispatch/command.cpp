/*
 * Runs an invoke's handler in a task of its own or in a line that keeps order, and writes the
 * refusals as JSON text. Both ways move the invoke out of the caller's hands and end in
 * `call_guarded`, which refuses one whose handler threw. A line guards its queue and its draining
 * flag with one mutex, so that a single task drains it at a time.
 */
#include "dispatch/command.h"

#include <fmt/format.h>

#include "desktop_log/thread_entry.h"
#include "desktop_shell/main_window.h"
#include "json/writer.h"

namespace vestral::dispatch {

std::string state_not_managed_text(std::string_view param, std::string_view command) {
    return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                       param, command);
}

std::string command_failed_text(std::string_view command) { return fmt::format("Command {} failed unexpectedly.", command); }

std::string json_string_text(std::string_view message) {
    std::string out;
    json::append_escaped(out, message);
    return out;
}

std::expected<Channel, TakeError> take_channel(Invoke& inv, std::string_view key) {
    const json::Value* args = std::get_if<json::Value>(&inv.payload);
    auto text = json::command_arg<std::string>(args, inv.command, key);
    if (!text) return std::unexpected(json_string_text(text.error()));
    auto id = parse_channel_reference(*text);
    if (!id) return std::unexpected(json_string_text(id.error()));
    return Channel(*id, inv.channels);
}

namespace detail {

void call_guarded(Invoke& inv, const std::function<void(Invoke&)>& go) {
    bool returned = false;
    desktop::run_guarded(inv.command, [&] {
        go(inv);
        returned = true;
    });
    // A command may end without answering (a relaunch never answers); only a throw is refused.
    if (!returned) inv.responder.reject_json(json_string_text(command_failed_text(inv.command)));
}

void spawn_invoke(Invoke& inv, std::function<void(Invoke&)> go) {
    // Shared with the task, so the invoke can still be rejected here when no task starts.
    auto moved = std::make_shared<Invoke>(std::move(inv));
    if (!moved->app->tasks().spawn([moved, go = std::move(go)] { call_guarded(*moved, go); })) {
        moved->responder.reject_json(json_string_text(command_failed_text(moved->command)));
    }
}

void InvokeLine::queue(Invoke& inv, void (*go)(Invoke&)) {
    // Read before `inv` is moved into the queue.
    desktop::App* app = inv.app;
    {
        std::lock_guard lock(mutex_);
        queued_.push_back({std::move(inv), go});
        // Only the caller that finds the flag false starts a task; later ones leave their invoke
        // to that drain.
        if (std::exchange(draining_, true)) return;
    }
    if (app->tasks().spawn([this] { drain(); })) return;
    // No task took the line: what it holds, this invoke and any queued meanwhile, is refused.
    std::deque<Queued> refused;
    {
        std::lock_guard lock(mutex_);
        refused.swap(queued_);
        draining_ = false;
    }
    for (Queued& q : refused) q.invoke.responder.reject_json(json_string_text(command_failed_text(q.invoke.command)));
}

void InvokeLine::drain() {
    for (;;) {
        std::optional<Queued> next;
        {
            std::lock_guard lock(mutex_);
            if (queued_.empty()) {
                // Cleared under the lock that saw the queue empty; otherwise an invoke queued in
                // between would wait with no task to run it.
                draining_ = false;
                return;
            }
            next.emplace(std::move(queued_.front()));
            queued_.pop_front();
        }
        // Outside the lock, so a slow command does not block `queue`.
        call_guarded(next->invoke, next->go);
    }
}

}  // namespace detail

bool window_may_call(const CommandRow& row, const std::optional<std::string>& window_label) {
    // A call without a label never equals the main label, so `Main` rows refuse it.
    return row.windows != Windows::Main || window_label == desktop_shell::kMainWindowLabel;
}

}  // namespace vestral::dispatch
