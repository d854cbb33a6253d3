#pragma once
// A key injector that records every event it is given, for tests; it can be told to drop the
// tail of a batch and to move the focus while it sends.
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "platform/keyboard_input.h"

namespace vestral::platform {

class RecordingKeyInjector final : public KeyInjector {
public:
    std::size_t send(std::span<const InjectedKey> keys) override {
        std::lock_guard lock(mutex);
        std::size_t n = keys.size();
        if (dispatch_limit && *dispatch_limit < n) n = *dispatch_limit;
        sent.insert(sent.end(), keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(n));
        ++batches;
        if (on_send) on_send();
        return n;
    }
    bool key_down(std::uint16_t vk) override {
        std::lock_guard lock(mutex);
        return held.contains(vk);
    }
    FocusSnapshot focus() override {
        std::lock_guard lock(mutex);
        return {focused, moves};
    }

    std::mutex mutex;
    std::vector<InjectedKey> sent;
    int batches = 0;
    std::set<std::uint16_t> held;
    std::uint64_t focused = 1;
    std::uint64_t moves = 0;  // focus moves seen while sending: one that came back
    std::optional<std::size_t> dispatch_limit;
    std::function<void()> on_send;  // runs under the lock: may change `focused`
};

}  // namespace vestral::platform
