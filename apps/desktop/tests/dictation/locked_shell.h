#pragma once
// A recording shell for events that arrive on the dictation threads.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "../dispatch/fake_window_shell.h"

namespace vestral::dictation::testing {

class LockedShell : public vestral::testing::FakeWindowShell {
public:
    void emit_all(std::string_view event, const std::string& payload) override {
        std::lock_guard lock(mutex);
        emitted.push_back({"*", std::string(event), payload});
    }
    // The events once there are at least `n`, or what arrived within a generous limit.
    std::vector<Emitted> wait_for(std::size_t n) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(mutex);
                if (emitted.size() >= n) return emitted;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard lock(mutex);
        return emitted;
    }
    std::mutex mutex;
};

}  // namespace vestral::dictation::testing
