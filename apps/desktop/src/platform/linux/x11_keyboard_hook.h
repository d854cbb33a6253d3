#pragma once
// The keyboard listener on X11: XInput 2 raw key events of the root window, on a connection and
// thread of its own. Raw events reach it whatever window has the focus and are never consumed.
// A display that goes away ends the listener instead of the process.
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/keyboard_input.h"

namespace vestral::platform {

class X11KeyboardHook final : public KeyboardHook {
public:
    X11KeyboardHook() = default;
    ~X11KeyboardHook() override;

    bool start(std::function<void(std::uint16_t, bool)> on_key, std::function<void()> on_end) override;
    void stop() override;
    bool key_down(std::uint16_t vk) override;

    struct Connection;

private:
    void run(std::shared_ptr<Connection> connection, std::function<void(std::uint16_t, bool)> on_key,
             std::function<void()> on_end);

    std::mutex mutex_;
    std::thread thread_;
    std::shared_ptr<Connection> connection_;
    std::array<std::atomic<bool>, 256> down_{};
    std::array<std::atomic<std::uint16_t>, 256> virtual_keys_{};  // by the keyboard map of the moment
    std::array<std::atomic<std::uint16_t>, 256> pressed_as_{};     // what each held key's press reported
};

}  // namespace vestral::platform
