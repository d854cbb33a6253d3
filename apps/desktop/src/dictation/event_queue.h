#pragma once
// An unbounded queue between threads: pushing never blocks, so the keyboard listener never
// waits on the thread that delivers its events.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace vestral::dictation {

template <class T>
class EventQueue {
public:
    void push(T value) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            items_.push_back(std::move(value));
        }
        ready_.notify_one();
    }
    // Nothing once the queue is closed.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
        if (closed_) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace vestral::dictation
