#include "text_providers/task_registry.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace vestral::text_providers {

void RecentIds::forget_old(std::chrono::steady_clock::time_point now) {
    while (!ids_.empty() && now - ids_.front().second >= kKeptFor) ids_.pop_front();
}

void RecentIds::add(std::string id, std::chrono::steady_clock::time_point now) {
    forget_old(now);
    take(id, now);
    if (ids_.size() == kMaxIds) ids_.pop_front();
    ids_.emplace_back(std::move(id), now);
}

bool RecentIds::contains(std::string_view id, std::chrono::steady_clock::time_point now) {
    forget_old(now);
    return std::ranges::any_of(ids_, [id](const auto& entry) { return entry.first == id; });
}

bool RecentIds::take(std::string_view id, std::chrono::steady_clock::time_point now) {
    forget_old(now);
    const auto it = std::ranges::find_if(ids_, [id](const auto& entry) { return entry.first == id; });
    if (it == ids_.end()) return false;
    ids_.erase(it);
    return true;
}

Outcome<void> TextTaskRegistry::insert(const std::string& id, const CancelSignal& signal) {
    const auto now = clock_->now();
    std::lock_guard lock(mutex_);
    if (!tasks_.emplace(id, signal).second) {
        return std::unexpected(provider_error("duplicate_request_id", "That text transformation request is already active."));
    }
    // From here on a cancel under this id is meant for this request.
    ended_.take(id, now);
    if (early_cancels_.take(id, now) || closed_) signal.cancel();
    return {};
}

void TextTaskRegistry::close() {
    std::vector<CancelSignal> running;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (const auto& [id, signal] : tasks_) running.push_back(signal);
    }
    for (const CancelSignal& signal : running) signal.cancel();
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
    if (auto inserted = registry->insert(id, signal); !inserted) return std::unexpected(std::move(inserted.error()));
    return ActiveTextTaskGuard(id, registry, std::move(signal));
}

Outcome<bool> cancel_text_task(TextTaskRegistry& registry, std::string_view id) {
    if (auto valid = validate_request_id(id); !valid) return std::unexpected(std::move(valid.error()));
    return registry.cancel(id);
}

}  // namespace vestral::text_providers
