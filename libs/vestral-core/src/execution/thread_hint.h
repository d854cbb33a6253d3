#pragma once
// The per-thread request hint: 16 bytes, zero until a request writes them. Graph-runner
// configuration reads the first byte.
#include <array>
#include <cstdint>

namespace vestral::execution {

using ThreadHint = std::array<uint8_t, 16>;

ThreadHint current_thread_hint();

// Writes a hint for the life of the object, then puts the previous bytes back.
class ScopedThreadHint {
public:
    explicit ScopedThreadHint(const ThreadHint& hint);
    ~ScopedThreadHint();
    ScopedThreadHint(const ScopedThreadHint&) = delete;
    ScopedThreadHint& operator=(const ScopedThreadHint&) = delete;

private:
    ThreadHint previous_;
};

}  // namespace vestral::execution
