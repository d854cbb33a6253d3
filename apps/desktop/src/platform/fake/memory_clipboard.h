/*
 * Each successful set_text takes ownership under a new number, counted from 1, while user_copies
 * and set_content reset the owner to 0, meaning none. A paste records the current owner as taken,
 * and each of these changes wakes waiters. For example, set_text returns 1, paste stores 1 in
 * `taken_`, and wait_taken(1) is true, even if user_copies follows; a copy that comes before the
 * paste makes it false.
 */
#pragma once
// A clipboard in memory, for tests: `user_copies` stands for another application taking it,
// `paste` for the focused one reading it.
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/clipboard.h"

namespace vestral::platform {

class MemoryClipboard final : public Clipboard {
public:
    std::optional<ClipboardContent> read() override {
        std::lock_guard lock(mutex_);
        if (content_.forms.empty()) return std::nullopt;
        return content_;
    }
    std::expected<std::uint64_t, std::string> set_text(const std::string& text) override {
        std::lock_guard lock(mutex_);
        // A refusal leaves the content and its owner as they were.
        if (refuse) return std::unexpected(std::string("the clipboard is unavailable"));
        content_ = text_content(text);
        owner_ = ++holds_;
        taken_cv_.notify_all();
        return owner_;
    }
    bool holds(std::uint64_t id) override {
        std::lock_guard lock(mutex_);
        return id != 0 && owner_ == id;
    }
    bool wait_taken(std::uint64_t id, std::chrono::milliseconds limit) override {
        // Runs before the lock is taken, so it can call paste or user_copies, which lock the same
        // mutex.
        if (on_wait) on_wait();
        std::unique_lock lock(mutex_);
        // Losing ownership ends the wait early, since a later paste can no longer take this id.
        taken_cv_.wait_for(lock, limit, [&] { return taken_ == id || owner_ != id; });
        return id != 0 && taken_ == id;
    }
    bool set_content(const ClipboardContent& content) override {
        std::lock_guard lock(mutex_);
        content_ = content;
        owner_ = 0;
        ++restores;
        taken_cv_.notify_all();
        return true;
    }
    void user_copies(ClipboardContent content) {
        std::lock_guard lock(mutex_);
        content_ = std::move(content);
        owner_ = 0;
        taken_cv_.notify_all();
    }
    ClipboardContent paste() {
        std::lock_guard lock(mutex_);
        taken_ = owner_;
        taken_cv_.notify_all();
        return content_;
    }
    static ClipboardContent text_content(const std::string& text) { return {{{"UTF8_STRING", "UTF8_STRING", 8, text}}}; }

    bool refuse = false;
    int restores = 0;
    std::function<void()> on_wait;  // runs as a wait for a paste begins

private:
    std::mutex mutex_;
    ClipboardContent content_;
    std::uint64_t holds_ = 0;
    std::uint64_t owner_ = 0;
    std::uint64_t taken_ = 0;
    std::condition_variable taken_cv_;
};

}  // namespace vestral::platform
