#pragma once
// One started serve-batch lane: the engine's owner thread and the sending end of its request
// channel. Shared by every request on the lane; dropping the last handle shuts the worker down.
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/mpsc_channel.h"

namespace vestral::registry {

template <class Message>
class ServeBatchLaneWorker {
public:
    // `owner` runs the engine and ends when every sender of its channel is gone.
    ServeBatchLaneWorker(ChannelSender<Message> sender, std::thread owner)
        : worker_thread_(owner.get_id()), sender_(std::move(sender)), join_(std::move(owner)) {}
    ServeBatchLaneWorker(const ServeBatchLaneWorker&) = delete;
    ServeBatchLaneWorker& operator=(const ServeBatchLaneWorker&) = delete;
    ~ServeBatchLaneWorker() { shut_down(); }

    // Gives the message back when the lane is shut down or its engine is gone.
    std::optional<Message> send(Message message) {
        std::lock_guard lock(sender_mutex_);
        if (!sender_) return std::optional<Message>(std::move(message));
        return sender_->send(std::move(message));
    }

    // A sending end for one submission; none once the lane is shut down.
    std::optional<ChannelSender<Message>> sender() {
        std::lock_guard lock(sender_mutex_);
        return sender_;
    }

    // Disconnects the channel, then joins the owner thread; on the owner thread itself the
    // handle is let go instead, as joining would wait forever. A second call does nothing.
    void shut_down() {
        std::optional<ChannelSender<Message>> sender;
        {
            std::lock_guard lock(sender_mutex_);
            sender.swap(sender_);
        }
        sender.reset();
        std::optional<std::thread> owner;
        {
            std::lock_guard lock(join_mutex_);
            owner.swap(join_);
        }
        if (!owner || !owner->joinable()) return;
        if (std::this_thread::get_id() == worker_thread_) {
            owner->detach();
        } else {
            owner->join();
        }
    }

private:
    const std::thread::id worker_thread_;
    std::mutex sender_mutex_;
    std::optional<ChannelSender<Message>> sender_;
    std::mutex join_mutex_;
    std::optional<std::thread> join_;
};

}  // namespace vestral::registry
