/*
 * Collects what the capture threads send out, window events in one class and frame messages in the
 * other, so that a test can wait for it and compare it. Senders append under the mutex and notify
 * after letting it go; readers get copies taken under the same mutex. Nothing is removed from
 * either list, so a wait counts everything since construction and also succeeds for what arrived
 * before it began.
 */
#pragma once
// A window shell and a channel that capture threads may call from any thread, and waits on what
// they received.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/frame_delivery.h"
#include "platform/window_shell.h"

namespace vestral::testing {

struct EmittedEvent {
    std::string event;
    std::string payload;
    bool operator==(const EmittedEvent&) const = default;
};

// The window name of an emit is dropped, so this log cannot tell which page an event went to.
// Window calls report success and do nothing.
class EventLog : public platform::WindowShell {
public:
    bool has_window(std::string_view) override { return true; }
    bool show_window(std::string_view) override { return true; }
    bool hide_window(std::string_view) override { return true; }
    bool unminimize_window(std::string_view) override { return true; }
    bool focus_window(std::string_view) override { return true; }
    bool recreate_window(std::string_view) override { return true; }
    void emit_to(std::string_view, std::string_view event, const std::string& payload) override { emit_all(event, payload); }
    void emit_all(std::string_view event, const std::string& payload) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(event), payload});
        }
        changed_.notify_all();
    }
    // Runs the task at once on the calling thread, so a task that takes a lock its caller holds
    // would deadlock.
    bool run_on_main(std::function<void()> task) override {
        task();
        return true;
    }
    void request_exit(int) override {}

    std::vector<EmittedEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The events named `event`, in order.
    std::vector<std::string> payloads(std::string_view event) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_) {
            if (e.event == event) out.push_back(e.payload);
        }
        return out;
    }
    // Waits (boundedly) until `event` has been emitted `count` times.
    bool wait_for(std::string_view event, std::size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        // The count is a total, not what is new: after one "stopped" event, waiting for the next
        // one needs a count of 2.
        return changed_.wait_for(lock, limit, [&] {
            std::size_t n = 0;
            for (const auto& e : events_) n += e.event == event ? 1 : 0;
            return n >= count;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<EmittedEvent> events_;
};

// The page end of a frame channel: keeps every message; a stalled page leaves them all unread.
class FrameSink : public capture::FrameOutlet {
public:
    std::expected<Offer, std::string> offer(const std::vector<std::uint8_t>& message, std::size_t max_queued) override {
        {
            std::lock_guard lock(mutex_);
            // Closed is tested before stalled, so a page that is both gives the error. As messages
            // are never taken out, a stalled sink keeps exactly `max_queued` of them and sheds the
            // rest.
            if (closed) return std::unexpected(*closed);
            if (stalled && messages_.size() >= max_queued) return Offer::Shed;
            messages_.push_back(message);
        }
        changed_.notify_all();
        return Offer::Sent;
    }

    std::vector<std::vector<std::uint8_t>> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
    }
    // Wakes no waiter; the sender learns of it with its next offer.
    void close(std::string reason) {
        std::lock_guard lock(mutex_);
        closed = std::move(reason);
    }

    std::atomic<bool> stalled = false;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<std::uint8_t>> messages_;
    std::optional<std::string> closed;
};

// The samples of the messages, in order.
inline std::vector<std::int16_t> message_samples(const std::vector<std::vector<std::uint8_t>>& messages) {
    std::vector<std::int16_t> out;
    for (const auto& m : messages) {
        // Low byte first: D8 DC is 0xDCD8, which the cast turns into -9000. An odd last byte is
        // ignored.
        for (std::size_t i = 0; i + 1 < m.size(); i += 2) out.push_back(static_cast<std::int16_t>(m[i] | (m[i + 1] << 8)));
    }
    return out;
}

}  // namespace vestral::testing
