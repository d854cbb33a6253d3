#pragma once
// The running transformations by request id: a second one under a running id is refused, and a
// running one can be cancelled by its id. The lock is held only to look up, insert or remove.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/recent_ids.h"
#include "text_providers/cancel_signal.h"
#include "text_providers/text_provider_error.h"

namespace vestral::text_providers {

class TextTaskRegistry {
public:
    // Requests running at once; one more is refused until one ends.
    static constexpr std::size_t kMaxRunningTasks = 256;

    explicit TextTaskRegistry(std::shared_ptr<ProviderClock> clock = std::make_shared<SystemProviderClock>())
        : clock_(std::move(clock)) {}

    // A request whose cancel came before it began starts cancelled.
    Outcome<void> insert(const std::string& id, const CancelSignal& signal);
    void remove(const std::string& id);
    // True when a running transformation had that id and is now signalled. Otherwise the cancel
    // is kept for a request that has yet to begin under that id, unless a request just ended
    // under it: the cancel was meant for that one and came too late.
    bool cancel(std::string_view id);
    // At exit: every running transformation is cancelled, and one that begins later starts
    // cancelled, so none holds the exit up waiting on a provider.
    void close();
    // The run goes on after all: transformations that begin from now on run again.
    void reopen();

private:
    std::shared_ptr<ProviderClock> clock_;
    std::mutex mutex_;
    bool closed_ = false;
    // A failed insertion leaves the map as it was, so the registry has no broken state to report.
    std::map<std::string, CancelSignal, std::less<>> tasks_;
    RecentIds early_cancels_;
    RecentIds ended_;
};

// Holds one request id registered for as long as its command runs.
class ActiveTextTaskGuard {
public:
    ActiveTextTaskGuard(std::string id, std::shared_ptr<TextTaskRegistry> registry, CancelSignal signal)
        : id_(std::move(id)), registry_(std::move(registry)), signal_(std::move(signal)) {}
    ~ActiveTextTaskGuard() {
        if (registry_) registry_->remove(id_);
    }
    ActiveTextTaskGuard(ActiveTextTaskGuard&& other) noexcept = default;
    ActiveTextTaskGuard(const ActiveTextTaskGuard&) = delete;
    ActiveTextTaskGuard& operator=(const ActiveTextTaskGuard&) = delete;
    ActiveTextTaskGuard& operator=(ActiveTextTaskGuard&&) = delete;

    const CancelSignal& signal() const { return signal_; }

private:
    std::string id_;
    std::shared_ptr<TextTaskRegistry> registry_;
    CancelSignal signal_;
};

Outcome<void> validate_request_id(std::string_view id);
Outcome<ActiveTextTaskGuard> text_provider_task_begin(const std::shared_ptr<TextTaskRegistry>& registry, const std::string& id);
// True when a running transformation had that id and is now signalled.
Outcome<bool> cancel_text_task(TextTaskRegistry& registry, std::string_view id);

}  // namespace vestral::text_providers
