#include "platform/linux/x11_own_input.h"

#include <array>
#include <atomic>

namespace vestral::platform {

namespace {
constexpr auto kAnnouncementLifetime = std::chrono::seconds(2);
}

void OwnInputMarker::listening(bool on) {
    std::lock_guard lock(mutex_);
    listeners_ += on ? 1 : -1;
    if (listeners_ == 0) pending_ = 0;
}

void OwnInputMarker::expect(std::size_t events) {
    std::lock_guard lock(mutex_);
    if (listeners_ == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now > deadline_) pending_ = 0;
    pending_ += events;
    deadline_ = now + kAnnouncementLifetime;
}

bool OwnInputMarker::consume() {
    std::lock_guard lock(mutex_);
    if (pending_ == 0) return false;
    if (std::chrono::steady_clock::now() > deadline_) {
        pending_ = 0;
        return false;
    }
    --pending_;
    return true;
}

OwnInputMarker& own_input_marker() {
    static OwnInputMarker marker;
    return marker;
}

namespace {
std::array<std::atomic<bool>, 256>& injected_bindings() {
    static std::array<std::atomic<bool>, 256> bound{};
    return bound;
}
}  // namespace

bool injected_binding(unsigned code) { return code < 256 && injected_bindings()[code].load(); }

void set_injected_binding(unsigned code, bool bound) {
    if (code < 256) injected_bindings()[code].store(bound);
}

}  // namespace vestral::platform
