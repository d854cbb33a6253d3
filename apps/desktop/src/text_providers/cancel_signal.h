#pragma once
// A one-shot cancellation flag shared by copies: cancelling any copy wakes every wait on any copy.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace vestral::text_providers {

class CancelSignal {
public:
    CancelSignal() : state_(std::make_shared<State>()) {}

    void cancel() const {
        {
            std::lock_guard lock(state_->mutex);
            state_->cancelled = true;
        }
        state_->changed.notify_all();
    }
    bool cancelled() const {
        std::lock_guard lock(state_->mutex);
        return state_->cancelled;
    }
    // Waits the delay out; false as soon as the signal is cancelled.
    bool wait_for(std::chrono::nanoseconds delay) const {
        std::unique_lock lock(state_->mutex);
        return !state_->changed.wait_for(lock, delay, [this] { return state_->cancelled; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool cancelled = false;
    };
    std::shared_ptr<State> state_;
};

// How the text providers wait: the monotonic clock and cancellable sleeps. Tests give their own.
class ProviderClock {
public:
    virtual ~ProviderClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual std::chrono::system_clock::time_point wall_now() = 0;
    // False when the signal was cancelled before the delay ran out.
    virtual bool sleep(std::chrono::nanoseconds delay, const CancelSignal& signal) = 0;
};

class SystemProviderClock final : public ProviderClock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
    bool sleep(std::chrono::nanoseconds delay, const CancelSignal& signal) override { return signal.wait_for(delay); }
};

}  // namespace vestral::text_providers
