/*
 * Keeps at most one value under a mutex, and each operation does nothing once that mutex is
 * poisoned.
 */
#include "serve_batch/lease_handoff.h"

namespace vestral::serve_batch {

void ServeBatchLeaseHandoff::lost() {
    if (report_loss_) report_loss_();
}

void ServeBatchLeaseHandoff::put(Value value) {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return;
    if (closed_) {
        lost();
        return;
    }
    if (value_) lost();
    value_ = value;
}

std::optional<ServeBatchLeaseHandoff::Value> ServeBatchLeaseHandoff::take() {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::nullopt;
    // Emptying the holder as it is read delivers a value once and keeps a later close from
    // reporting it as lost.
    return std::exchange(value_, std::nullopt);
}

void ServeBatchLeaseHandoff::close() {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return;
    closed_ = true;
    if (std::exchange(value_, std::nullopt)) lost();
}

}  // namespace vestral::serve_batch
