#pragma once
// X has no field that marks a key event as the program's own. The injector announces how many
// events it is about to send through the XTEST device, and the listener takes that many events
// of that device as its own and drops them. An announcement nobody consumed expires, so a
// lost event cannot silence later input.
#include <chrono>
#include <cstddef>
#include <mutex>

namespace vestral::platform {

class OwnInputMarker {
public:
    void listening(bool on);
    void expect(std::size_t events);
    // True when an event of the XTEST device is one the program sent.
    bool consume();

private:
    std::mutex mutex_;
    int listeners_ = 0;
    std::size_t pending_ = 0;
    std::chrono::steady_clock::time_point deadline_{};
};

OwnInputMarker& own_input_marker();

// The spare key codes the injector has bound to characters: no key of the user's keyboard, so a
// shortcut is never grabbed there.
bool injected_binding(unsigned code);
void set_injected_binding(unsigned code, bool bound);

}  // namespace vestral::platform
