/*
 * Turns refused quotes and failed builds into StageFailure values, the one error form that
 * unified_quote_check() returns.
 */
#include "host_memory/unified_runtime_admission.h"

#include <fmt/format.h>

namespace vestral::host_memory {

std::optional<StageFailure> unified_quote_failure(const HostStateQuote& quote) {
    // Equal amounts pass, leaving a headroom of 0; the check keeps peak minus retained from
    // wrapping around below zero.
    if (quote.retained_bytes <= quote.peak_bytes) return std::nullopt;
    return stage_failure("unified SystemMemory quote retained bytes exceed peak", kUnifiedRuntimeStage);
}

StageFailure unified_build_failure(UnifiedBuildFailure failure) {
    if (auto* labelled = std::get_if<LabelledBuildFailure>(&failure)) {
        return stage_failure_from_string(fmt::format("{}: {}", labelled->label, labelled->cause), kUnifiedRuntimeStage);
    }
    if (auto* text = std::get_if<std::string>(&failure)) return host_build_failure(std::move(*text));
    return std::get<StageFailure>(std::move(failure));
}

}  // namespace vestral::host_memory
