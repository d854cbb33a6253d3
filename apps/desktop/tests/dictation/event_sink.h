#pragma once
// Collects what an emitter thread delivers, for waiting on it from the test thread.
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
    void clear() {
        std::lock_guard lock(mutex_);
        items_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> items_;
};

}  // namespace vestral::dictation::testing
