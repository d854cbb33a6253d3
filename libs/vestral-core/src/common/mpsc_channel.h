#pragma once
// An unbounded first-in first-out channel with many senders and one receiver. Sends never block;
// a send to a receiver that is gone hands the value back so the sender can release it. The
// receiver learns that every sender is gone once the queue has drained.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
    std::size_t capacity = 0;  // 0: unbounded
    bool receiver_gone = false;
};

}  // namespace channel_detail

template <class T>
class ChannelReceiver;

enum class SendRefusal : std::uint8_t { Full, Disconnected };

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

    // Queues the value unless the channel is at its capacity or the receiver is gone; the
    // value comes back with the reason otherwise.
    std::optional<std::pair<SendRefusal, T>> try_send(T value) const {
        if (!state_) return std::pair{SendRefusal::Disconnected, std::move(value)};
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) return std::pair{SendRefusal::Disconnected, std::move(value)};
            if (state_->capacity != 0 && state_->queue.size() >= state_->capacity) return std::pair{SendRefusal::Full, std::move(value)};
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
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_bounded_channel(std::size_t);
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
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_bounded_channel(std::size_t);
    explicit ChannelReceiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<channel_detail::State<T>> state_;
};

// `capacity` bounds what try_send queues (0: unbounded); send ignores it.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(std::size_t capacity) {
    auto state = std::make_shared<channel_detail::State<T>>();
    state->capacity = capacity;
    return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
    return make_bounded_channel<T>(0);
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
