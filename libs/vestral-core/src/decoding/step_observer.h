#pragma once
// Sees every greedy step of every decode in the process while it is installed: the step's logit
// row as the decoder gave it (before suppression and boosts) and the token picked. A request's
// decode runs on its owners' threads, so this is how a whole request, as the registry runs it, is
// held against an independent reference step by step. One observer at a time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace vestral::decoding {

using StepObserver = std::function<void(std::size_t step, std::span<const float> raw_row, std::uint32_t token)>;

class ScopedStepObserver {
public:
    explicit ScopedStepObserver(StepObserver observer);
    ~ScopedStepObserver();
    ScopedStepObserver(const ScopedStepObserver&) = delete;
    ScopedStepObserver& operator=(const ScopedStepObserver&) = delete;
};

// True while an observer is installed: the loop keeps a copy of the raw row only then.
bool step_observer_installed();
void observe_greedy_step(std::size_t step, std::span<const float> raw_row, std::uint32_t token);

}  // namespace vestral::decoding
