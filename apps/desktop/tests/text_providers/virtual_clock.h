#pragma once
// A clock for the text providers whose sleeps take no time: each one is recorded and moves the
// clock on, so pacing and retry waits are checked exactly without waiting.
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "text_providers/cancel_signal.h"

namespace vestral::text_providers::testing {

class VirtualClock final : public ProviderClock {
public:
    std::chrono::steady_clock::time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
    bool sleep(std::chrono::nanoseconds delay, const CancelSignal& signal) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
            now_ += delay;
            hook = on_sleep;
        }
        if (hook) hook();
        return !signal.cancelled();
    }
    void advance(std::chrono::nanoseconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    std::vector<std::chrono::milliseconds> sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

    // Runs inside every sleep, before it reports whether the signal was cancelled.
    std::function<void()> on_sleep;

private:
    std::mutex mutex_;
    std::chrono::steady_clock::time_point now_{};
    std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace vestral::text_providers::testing
