/*
 * Tracks running requests and lets a cancel find them by id, in whichever order the two arrive.
 * text_provider_task_begin checks and inserts an id and returns a guard, whose destruction removes
 * it again. Under one mutex, the task map, the ended ids and the early cancels decide what a
 * cancel means at that moment.
 */
#include "text_providers/task_registry.h"

#include <optional>
#include <vector>

namespace vestral::text_providers {

Outcome<void> TextTaskRegistry::insert(const std::string& id, const CancelSignal& signal) {
    const auto now = clock_->now();
    std::lock_guard lock(mutex_);
    if (tasks_.contains(id)) {
        return std::unexpected(provider_error("duplicate_request_id", "That text transformation request is already active."));
    }
    // Each running request holds a thread and a connection: a page cannot start them without end.
    if (tasks_.size() >= kMaxRunningTasks) {
        return std::unexpected(provider_error(
            "too_many_requests", "Too many text transformations are running. Wait for one to finish and try again."));
    }
    tasks_.emplace(id, signal);
    // From here on a cancel under this id is meant for this request.
    ended_.take(id, now);
    // take stands first so that a stored early cancel is looked up even when closed_ alone would
    // cancel the request.
    if (early_cancels_.take(id, now) || closed_) signal.cancel();
    return {};
}

void TextTaskRegistry::close() {
    std::vector<CancelSignal> running;
    {
        std::lock_guard lock(mutex_);
        // The flag is set and the copies are made under one lock, so a concurrent insert is either
        // among the copies or sees closed_ set; none slips between.
        closed_ = true;
        for (const auto& [id, signal] : tasks_) running.push_back(signal);
    }
    for (const CancelSignal& signal : running) signal.cancel();
}

void TextTaskRegistry::reopen() {
    std::lock_guard lock(mutex_);
    closed_ = false;
}

void TextTaskRegistry::remove(const std::string& id) {
    const auto now = clock_->now();
    std::lock_guard lock(mutex_);
    if (tasks_.erase(id) != 0) ended_.add(id, now);
}

bool TextTaskRegistry::cancel(std::string_view id) {
    const auto now = clock_->now();
    std::optional<CancelSignal> found;
    {
        std::lock_guard lock(mutex_);
        if (auto it = tasks_.find(id); it != tasks_.end()) {
            found = it->second;
        } else if (!ended_.contains(id, now)) {
            early_cancels_.add(std::string(id), now);
        }
    }
    // Signalled outside the registry's lock.
    if (found) found->cancel();
    return found.has_value();
}

Outcome<void> validate_request_id(std::string_view id) { return validate_text_identifier(id, "request id", 128); }

Outcome<ActiveTextTaskGuard> text_provider_task_begin(const std::shared_ptr<TextTaskRegistry>& registry, const std::string& id) {
    if (auto valid = validate_request_id(id); !valid) return std::unexpected(std::move(valid.error()));
    CancelSignal signal;
    // A refused insert returns before a guard exists; otherwise the guard's destructor would
    // remove the entry of the request already running under that id.
    if (auto inserted = registry->insert(id, signal); !inserted) return std::unexpected(std::move(inserted.error()));
    return ActiveTextTaskGuard(id, registry, std::move(signal));
}

Outcome<bool> cancel_text_task(TextTaskRegistry& registry, std::string_view id) {
    if (auto valid = validate_request_id(id); !valid) return std::unexpected(std::move(valid.error()));
    return registry.cancel(id);
}

}  // namespace vestral::text_providers
