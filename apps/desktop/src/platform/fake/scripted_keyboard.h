#pragma once
// A keyboard listener driven by the test: each key call reaches the hook at once, on the
// calling thread, after the key state changed.
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "platform/keyboard_input.h"

namespace vestral::platform {

class ScriptedKeyboard final : public KeyboardHook {
public:
    bool start(std::function<void(std::uint16_t, bool)> on_key, std::function<void()> on_end) override {
        if (on_start) on_start();
        bool ends = false;
        {
            std::lock_guard lock(mutex_);
            if (refuse_start) return false;
            on_key_ = std::move(on_key);
            on_end_ = std::move(on_end);
            ++starts;
            ends = std::exchange(end_on_start, false);
        }
        // A listener whose display is already gone ends before its start returns.
        if (ends) end();
        return true;
    }
    void stop() override {
        std::lock_guard lock(mutex_);
        on_key_ = nullptr;
        on_end_ = nullptr;
    }
    bool key_down(std::uint16_t vk) override {
        std::lock_guard lock(mutex_);
        return held_.contains(vk);
    }

    void down(std::uint16_t vk) { key(vk, true); }
    void up(std::uint16_t vk) { key(vk, false); }
    void tap(std::uint16_t vk) {
        down(vk);
        up(vk);
    }
    // The listener's display went away.
    void end() {
        std::function<void()> on_end;
        {
            std::lock_guard lock(mutex_);
            on_end = std::move(on_end_);
            on_key_ = nullptr;
        }
        if (on_end) on_end();
    }

    bool refuse_start = false;
    bool end_on_start = false;  // the next start's listener ends at once
    std::function<void()> on_start;  // runs as each start begins
    std::atomic<int> starts{0};  // read by tests while the hook starts listeners

private:
    void key(std::uint16_t vk, bool is_down) {
        std::function<void(std::uint16_t, bool)> on_key;
        {
            std::lock_guard lock(mutex_);
            if (is_down) {
                held_.insert(vk);
            } else {
                held_.erase(vk);
            }
            on_key = on_key_;
        }
        if (on_key) on_key(vk, is_down);
    }

    std::mutex mutex_;
    std::set<std::uint16_t> held_;
    std::function<void(std::uint16_t, bool)> on_key_;
    std::function<void()> on_end_;
};

}  // namespace vestral::platform
