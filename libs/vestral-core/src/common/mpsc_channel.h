#pragma once
// An unbounded first-in first-out channel with many senders and one receiver. Sends never block;
// a send to a receiver that is gone hands the value back so the sender can release it. The
// receiver learns that every sender is gone once the queue has drained.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vestral {

namespace channel_detail {

template <class T>
struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_gone = false;
};

}  // namespace channel_detail

template <class T>
class ChannelReceiver;

template <class T>
class ChannelSender {
public:
    ChannelSender(const ChannelSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
    ChannelSender& operator=(ChannelSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~ChannelSender() { close(); }

    // Queues the value; gives it back when the receiver is gone.
    std::optional<T> send(T value) const {
        if (!state_) return std::optional<T>(std::move(value));
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) return std::optional<T>(std::move(value));
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return std::nullopt;
    }

    // Lets go of this sending end now.
    void close() {
        if (!state_) return;
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->ready.notify_all();
        state_.reset();
    }

private:
    template <class U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel();
    explicit ChannelSender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class ChannelReceiver {
public:
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&&) = delete;
    ChannelReceiver(const ChannelReceiver&) = delete;
    ~ChannelReceiver() {
        if (!state_) return;
        std::deque<T> left;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            left.swap(state_->queue);
        }
        // Queued values are destroyed unrun, outside the lock: their destructors may send.
    }

    // The next value if one is queued; never waits.
    std::optional<T> try_receive() {
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) return std::nullopt;
        std::optional<T> value(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return value;
    }

    // The next value, waiting without a deadline; none once every sender is gone and the queue is empty.
    std::optional<T> receive() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (state_->queue.empty()) return std::nullopt;
        std::optional<T> value(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return value;
    }

    // As receive, but gives none once `deadline` has passed with nothing queued.
    template <class Clock, class Duration>
    std::optional<T> receive_until(std::chrono::time_point<Clock, Duration> deadline) {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait_until(lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (state_->queue.empty()) return std::nullopt;
        std::optional<T> value(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return value;
    }

private:
    template <class U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel();
    explicit ChannelReceiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
    auto state = std::make_shared<channel_detail::State<T>>();
    return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

// A channel for exactly one message: the sender is spent by its send. The receiver sees the
// message, or none when the sender was dropped unsent.
template <class T>
class ReplySender {
public:
    explicit ReplySender(ChannelSender<T> sender) : sender_(std::move(sender)) {}
    // Sends and closes; gives the value back when the receiver is gone.
    std::optional<T> send(T value) && {
        auto back = sender_.send(std::move(value));
        sender_.close();
        return back;
    }

private:
    ChannelSender<T> sender_;
};

template <class T>
std::pair<ReplySender<T>, ChannelReceiver<T>> make_reply_channel() {
    auto [sender, receiver] = make_channel<T>();
    return {ReplySender<T>(std::move(sender)), std::move(receiver)};
}

}  // namespace vestral
