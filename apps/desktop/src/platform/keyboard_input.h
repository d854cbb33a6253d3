#pragma once
// The desktop's keyboard as dictation sees it: a listener for every key event of the session
// (the keyboard hook), synthetic key events into the focused application, and the focus.
// Keys are Windows virtual-key codes; 0 stands for a key the layer has no code for. Events the
// program injects itself never reach the listener.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace vestral::platform {

class KeyboardHook {
public:
    virtual ~KeyboardHook() = default;
    // Starts listening on a thread of its own. `on_key` runs there for every key event;
    // `on_end` runs there once when the listener ends by itself (its display went away) or is
    // stopped. False when listening cannot start; nothing is called then.
    virtual bool start(std::function<void(std::uint16_t vk, bool down)> on_key, std::function<void()> on_end) = 0;
    // Ends the listener and waits for its thread. Never called from that thread.
    virtual void stop() = 0;
    // Whether the key is held as the listener has seen it.
    virtual bool key_down(std::uint16_t vk) = 0;
};

// One synthetic key event: a virtual key (`vk` not 0) or a character typed as itself.
struct InjectedKey {
    std::uint16_t vk = 0;
    char32_t character = 0;
    bool down = true;
    bool operator==(const InjectedKey&) const = default;
};

// Which window has the keyboard focus; equal snapshots mean the focus did not move.
struct FocusSnapshot {
    std::uint64_t window = 0;
    // How often the focus was seen to move while keys were sent: one that went away and came
    // back within a batch took some of its keys elsewhere.
    std::uint64_t moves = 0;
    bool operator==(const FocusSnapshot&) const = default;
};

class KeyInjector {
public:
    virtual ~KeyInjector() = default;
    // Sends the events in order, as one batch; returns how many were dispatched.
    virtual std::size_t send(std::span<const InjectedKey> keys) = 0;
    // The key's state on the desktop now (physical and synthetic input).
    virtual bool key_down(std::uint16_t vk) = 0;
    virtual FocusSnapshot focus() = 0;
};

}  // namespace vestral::platform
