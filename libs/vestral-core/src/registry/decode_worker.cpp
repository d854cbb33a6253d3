/*
 * Hands out a clock that reads steady time afresh on each call, and turns a worker's identity plus
 * a reason into an ExecutorFailed error.
 */
#include "registry/decode_worker.h"

namespace vestral::streaming {

MonotonicClock system_monotonic_clock() {
    return [] { return std::chrono::steady_clock::now(); };
}

registry::ExecutorBindingError worker_error(const WorkerIdentity& identity, std::string reason) {
    return {registry::ExecutorBindingError::ExecutorFailed{identity.executor_id, identity.runtime_id, std::move(reason)}};
}

}  // namespace vestral::streaming
