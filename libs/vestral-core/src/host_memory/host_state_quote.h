#pragma once
// What every host-state admission shares: the stage labels, the quote a resource states before it
// is admitted, checked byte sums for measuring what was built, and the failure builders that
// record a failure in the thread's failure observations as they make it.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_vocabulary/stage_failure.h"
#include "memory_admission/execution_memory_error.h"

namespace vestral::host_memory {

using ggml_runtime::StageFailure;

inline constexpr std::string_view kQuoteStage = "host_state_quote";
inline constexpr std::string_view kAdmissionStage = "host_state_admission";
inline constexpr std::string_view kObserveBeforeStage = "host_state_observe_before";
inline constexpr std::string_view kAllocateStage = "host_state_allocate";
inline constexpr std::string_view kMeasureStage = "host_state_measure";
inline constexpr std::string_view kObserveAfterStage = "host_state_observe_after";
inline constexpr std::string_view kReconcileStage = "host_state_reconcile";

struct HostStateQuote {
    std::string resource_id;
    uint64_t peak_bytes = 0;      // the most the resource holds while it is built
    uint64_t retained_bytes = 0;  // what it keeps once built
};

// Quote failures are labelled but not recorded: callers that treat them as admission failures do.
std::expected<HostStateQuote, StageFailure> new_host_state_quote(std::string resource_id, uint64_t peak, uint64_t retained);
std::expected<HostStateQuote, StageFailure> new_host_state_quote_from_view(std::string_view resource_id, uint64_t peak,
                                                                           uint64_t retained);

// Records the failure in the thread's observations and returns it.
StageFailure stage_failure(std::string_view detail, std::string_view stage);
StageFailure stage_failure_from_string(std::string detail, std::string_view stage);

// Nothing when retained <= peak; otherwise a recorded "host_state_measure" failure.
std::optional<StageFailure> host_state_measure_failure(uint64_t requested_peak, uint64_t requested_retained);

// Checked running sums of what a built state keeps; the text names the label on overflow and the
// sum is left unchanged.
std::expected<void, std::string> add_retained_system_bytes(uint64_t& sum, uint64_t bytes, std::string_view label);
std::expected<void, std::string> add_retained_capacity_bytes(uint64_t& sum, uint64_t capacity, uint64_t element_size,
                                                            std::string_view label);

// Adds what a vector keeps: its capacity, not its length, times the element size.
template <class T>
std::expected<void, std::string> add_retained_vec_bytes(uint64_t& sum, const std::vector<T>& vector, std::string_view label) {
    return add_retained_capacity_bytes(sum, vector.capacity(), sizeof(T), label);
}

StageFailure host_observe_after_failure(std::string detail);
StageFailure host_reconcile_failure(const memory_admission::ExecutionMemoryError& error);

}  // namespace vestral::host_memory
