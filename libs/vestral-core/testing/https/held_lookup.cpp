/*
 * Replaces getaddrinfo so that a look-up of kHeldHost blocks, while other names go straight to the
 * real resolver. Look-ups and test threads share one state under a mutex: a look-up counts itself
 * as waiting, and a release raises a counter that lets it go.
 */
#include "held_lookup.h"

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

namespace vestral::testing {
namespace {

struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    unsigned releases = 0;  // each release lets go the look-ups held before it
};

Held& held() {
    static Held h;
    return h;
}

constexpr std::chrono::seconds kMostHeld{10};

}  // namespace

void wait_for_held_lookup() {
    std::unique_lock lock(held().mutex);
    held().changed.wait_for(lock, kMostHeld, [] { return held().waiting > 0; });
}

bool lookup_held() {
    std::lock_guard lock(held().mutex);
    return held().waiting > 0;
}

void release_held_lookups() {
    {
        std::lock_guard lock(held().mutex);
        ++held().releases;
    }
    held().changed.notify_all();
}

}  // namespace vestral::testing

// Stands in for the C library's resolver in this program, the HTTP library's calls included.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    using vestral::testing::held;
    if (node == nullptr || std::string_view(node) != vestral::testing::kHeldHost) return real(node, service, hints, res);
    std::unique_lock lock(held().mutex);
    // With releases at 3 this look-up takes ticket 3 and leaves once the count is 4; one that
    // starts after that release takes 4 and waits for the next.
    const unsigned ticket = held().releases;
    ++held().waiting;
    // Wakes wait_for_held_lookup, which sleeps on the same condition variable.
    held().changed.notify_all();
    held().changed.wait_for(lock, vestral::testing::kMostHeld, [&] { return held().releases != ticket; });
    --held().waiting;
    return EAI_NONAME;
}
