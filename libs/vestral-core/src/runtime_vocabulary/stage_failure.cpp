/*
 * Keeps one list of failure observations per thread and writes each noted failure into all
 * observations of that list. A capture swaps its own list into the thread's slot and puts the old
 * one back when destroyed. Observations may be shared between threads, so each guards its fields
 * with its own mutex.
 */
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::ggml_runtime {
namespace {
thread_local FailureList t_failure_list;
}

std::optional<StageFailure> FailureObservation::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

int FailureObservation::notes() const {
    std::lock_guard lock(mutex_);
    return notes_;
}

FailureList new_failure_list() {
    return std::make_shared<const std::vector<std::shared_ptr<FailureObservation>>>(
        std::vector{std::make_shared<FailureObservation>()});
}

void note_stage_failure(std::string detail, std::string_view stage, std::uint8_t kind) {
    FailureList list = t_failure_list;
    if (!list) return;
    for (const auto& observation : *list) {
        std::lock_guard lock(observation->mutex_);
        // Counted even when a failure is already held: noting A and then B leaves A stored and a
        // count of 2.
        ++observation->notes_;
        if (!observation->failure_) observation->failure_ = StageFailure{std::string(stage), detail, kind};
    }
}

std::optional<StageFailure> collect_first_failures(const FailureList& list) {
    if (!list) return std::nullopt;
    for (const auto& observation : *list) {
        // List order decides here, not the time of the notes.
        if (auto failure = observation->failure()) return failure;
    }
    return std::nullopt;
}

std::optional<StageFailure> current_first_failure() { return collect_first_failures(t_failure_list); }

FailureList current_failure_list() { return t_failure_list; }

FailureList swap_failure_list(FailureList list) {
    std::swap(list, t_failure_list);
    return list;
}

// list_ must be declared before previous_, because its initialised value is what gets installed in
// the slot.
StageFailureCapture::StageFailureCapture() : list_(new_failure_list()), previous_(swap_failure_list(list_)) {}

// Must run on the constructing thread, with nested captures ending in reverse order, or the wrong
// list is restored.
StageFailureCapture::~StageFailureCapture() { swap_failure_list(std::move(previous_)); }

}  // namespace vestral::ggml_runtime
