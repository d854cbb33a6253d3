/*
 * Keeps one hint per thread, swapped by scope objects.
 */
#include "execution/thread_hint.h"

#include <utility>

namespace vestral::execution {

namespace {
thread_local ThreadHint t_hint{};
}

ThreadHint current_thread_hint() { return t_hint; }

ScopedThreadHint::ScopedThreadHint(const ThreadHint& hint) : previous_(std::exchange(t_hint, hint)) {}

// Scopes must end in reverse order on their own thread, or stale bytes come back.
ScopedThreadHint::~ScopedThreadHint() { t_hint = previous_; }

}  // namespace vestral::execution
