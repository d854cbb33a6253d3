/*
 * Checks the peak and retained figures an admission works with and turns failures into labelled
 * StageFailure values. The stage_failure helpers, and the functions built on them, also note the
 * failure in the thread's observations; new_host_state_quote only returns it. The two add_
 * functions sum bytes with overflow checks and report plain text, leaving the stage label to the
 * caller.
 */
#include "host_memory/host_state_quote.h"

#include <fmt/format.h>

#include "common/checked_math.h"
#include "common/unicode_trim.h"

namespace vestral::host_memory {

std::expected<HostStateQuote, StageFailure> new_host_state_quote(std::string resource_id, uint64_t peak, uint64_t retained) {
    // The trim serves only this test: an id of spaces alone is refused, while one with outer
    // spaces is stored as given.
    if (trim_unicode_whitespace(resource_id).empty()) {
        return std::unexpected(StageFailure{std::string(kQuoteStage), "system-memory resource id must not be empty"});
    }
    if (retained > peak) {
        return std::unexpected(StageFailure{std::string(kQuoteStage),
                                            fmt::format("system-memory retained bytes {} exceed peak bytes {}", retained, peak)});
    }
    return HostStateQuote{std::move(resource_id), peak, retained};
}

std::expected<HostStateQuote, StageFailure> new_host_state_quote_from_view(std::string_view resource_id, uint64_t peak,
                                                                           uint64_t retained) {
    return new_host_state_quote(std::string(resource_id), peak, retained);
}

StageFailure stage_failure(std::string_view detail, std::string_view stage) {
    return stage_failure_from_string(std::string(detail), stage);
}

StageFailure stage_failure_from_string(std::string detail, std::string_view stage) {
    // Noted first, because the return below moves `detail` away.
    ggml_runtime::note_stage_failure(detail, stage);
    return StageFailure{std::string(stage), std::move(detail)};
}

std::optional<StageFailure> host_state_measure_failure(uint64_t requested_peak, uint64_t requested_retained) {
    // Equal figures pass, as when one measured count stands for both.
    if (requested_retained <= requested_peak) return std::nullopt;
    return stage_failure_from_string(
        fmt::format("requested retained bytes {} exceed requested peak bytes {}", requested_retained, requested_peak),
        kMeasureStage);
}

std::expected<void, std::string> add_retained_system_bytes(uint64_t& sum, uint64_t bytes, std::string_view label) {
    // `sum` is written only after the check: adding 1 to 2^64-1 returns the error and keeps the
    // old total.
    auto next = checked_add(sum, bytes);
    if (!next) return std::unexpected(fmt::format("{} retained system-memory byte sum overflowed", label));
    sum = *next;
    return {};
}

std::expected<void, std::string> add_retained_capacity_bytes(uint64_t& sum, uint64_t capacity, uint64_t element_size,
                                                            std::string_view label) {
    // The product is checked apart from the sum, so each overflow has its own text. A capacity of
    // 16 with 8-byte elements adds 128.
    auto bytes = checked_mul(capacity, element_size);
    if (!bytes) return std::unexpected(fmt::format("{} Vec capacity byte count overflowed", label));
    return add_retained_system_bytes(sum, *bytes, label);
}

StageFailure host_observe_after_failure(std::string detail) {
    return stage_failure_from_string(std::move(detail), kObserveAfterStage);
}

StageFailure host_reconcile_failure(const memory_admission::ExecutionMemoryError& error) {
    return stage_failure_from_string(error.to_string(), kReconcileStage);
}

}  // namespace vestral::host_memory
