/*
 * Keeps one process-wide callback under a mutex, with an atomic flag beside it so that the decode
 * loop can ask cheaply whether it is set. The callback runs with the lock held: removal waits for
 * a running call, and a callback must not install or remove an observer.
 */
#include "decoding/step_observer.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "common/assert.h"

namespace vestral::decoding {

namespace {

std::atomic<bool> g_installed{false};
std::mutex g_mutex;
StepObserver g_observer;

}  // namespace

ScopedStepObserver::ScopedStepObserver(StepObserver observer) {
    const std::lock_guard lock(g_mutex);
    VESTRAL_ASSERT(!g_observer, "one greedy step observer at a time");
    g_observer = std::move(observer);
    g_installed.store(true);
}

ScopedStepObserver::~ScopedStepObserver() {
    const std::lock_guard lock(g_mutex);
    g_installed.store(false);
    g_observer = nullptr;
}

bool step_observer_installed() { return g_installed.load(std::memory_order_relaxed); }

void observe_greedy_step(std::size_t step, std::span<const float> raw_row, std::uint32_t token) {
    // The flag may be stale by now, so the callback itself is tested again under the lock.
    const std::lock_guard lock(g_mutex);
    if (g_observer) g_observer(step, raw_row, token);
}

}  // namespace vestral::decoding
