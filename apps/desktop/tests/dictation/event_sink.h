#pragma once
// Collects what an emitter thread delivers, for waiting on it from the test thread. Declare it
// before what delivers into it, so that the emitter's threads end before it goes.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vestral::dictation::testing {

template <class T>
class EventSink {
public:
    void push(T value) {
        {
            std::lock_guard lock(mutex_);
            arrivals_.push_back(std::chrono::steady_clock::now());
            items_.push_back(std::move(value));
        }
        changed_.notify_all();
    }
    // The items once there are at least `n`, or what arrived within the generous limit.
    std::vector<T> wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return items_.size() >= n; });
        return items_;
    }
    // What arrived within `quiet`: for checking that nothing (more) comes.
    std::vector<T> settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(400)) {
        std::this_thread::sleep_for(quiet);
        std::lock_guard lock(mutex_);
        return items_;
    }
    // When each item came, as far as it came.
    std::vector<std::chrono::steady_clock::time_point> arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        items_.clear();
        arrivals_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> items_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
};

}  // namespace vestral::dictation::testing
