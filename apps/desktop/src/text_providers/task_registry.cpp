#include "text_providers/task_registry.h"

#include <vector>

namespace vestral::text_providers {

Outcome<void> TextTaskRegistry::insert(const std::string& id, const CancelSignal& signal) {
    std::lock_guard lock(mutex_);
    if (!tasks_.emplace(id, signal).second) {
        return std::unexpected(provider_error("duplicate_request_id", "That text transformation request is already active."));
    }
    if (closed_) signal.cancel();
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
    std::lock_guard lock(mutex_);
    tasks_.erase(id);
}

std::optional<CancelSignal> TextTaskRegistry::find(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return std::optional<CancelSignal>{};
    return std::optional<CancelSignal>{it->second};
}

Outcome<void> validate_request_id(std::string_view id) { return validate_text_identifier(id, "request id", 128); }

Outcome<ActiveTextTaskGuard> text_provider_task_begin(const std::shared_ptr<TextTaskRegistry>& registry, const std::string& id) {
    if (auto valid = validate_request_id(id); !valid) return std::unexpected(std::move(valid.error()));
    CancelSignal signal;
    if (auto inserted = registry->insert(id, signal); !inserted) return std::unexpected(std::move(inserted.error()));
    return ActiveTextTaskGuard(id, registry, std::move(signal));
}

Outcome<bool> cancel_text_task(const TextTaskRegistry& registry, std::string_view id) {
    if (auto valid = validate_request_id(id); !valid) return std::unexpected(std::move(valid.error()));
    const auto found = registry.find(id);
    if (!found) return false;
    // Signalled outside the registry's lock.
    found->cancel();
    return true;
}

}  // namespace vestral::text_providers
