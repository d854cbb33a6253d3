#pragma once
// Host admission of a unified runtime (encoder, adapter and decoder built as one owner): the
// quote's construction share (peak minus retained) is handed to the build, and a labelled build
// failure is reported under the unified runtime's stage.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "host_memory/host_state_admission.h"

namespace vestral::host_memory {

inline constexpr std::string_view kUnifiedRuntimeStage = "unified-runtime";

// A build failure with the label of the part that failed, reported as "{label}: {cause}".
struct LabelledBuildFailure {
    std::string label;
    std::string cause;
};
using UnifiedBuildFailure = std::variant<LabelledBuildFailure, std::string, StageFailure>;

// The failure of a quote whose retained bytes exceed its peak; none otherwise.
std::optional<StageFailure> unified_quote_failure(const HostStateQuote& quote);
StageFailure unified_build_failure(UnifiedBuildFailure failure);

// `build(uint64_t headroom)` gives std::expected<State, UnifiedBuildFailure>; `measure` is that
// of admit_host_state.
template <class Build, class Measure>
auto unified_quote_check(const HostStateQuote& quote, Build&& build, Measure&& measure,
                         const HostAdmissionClock& clock = HostAdmissionClock::system())
    -> std::expected<AdmittedHostState<typename std::invoke_result_t<Build, uint64_t>::value_type>, StageFailure> {
    using State = typename std::invoke_result_t<Build, uint64_t>::value_type;
    if (auto refused = unified_quote_failure(quote)) return std::unexpected(std::move(*refused));
    const uint64_t headroom = quote.peak_bytes - quote.retained_bytes;
    return admit_measured_host_state(
        quote,
        [&]() -> std::expected<MeasuredHostState<State>, StageFailure> {
            auto built = build(headroom);
            if (!built) return std::unexpected(unified_build_failure(std::move(built.error())));
            auto measured = measure(std::as_const(*built));
            if (!measured) return std::unexpected(host_build_failure(std::move(measured.error())));
            return MeasuredHostState<State>{std::move(*built), measured->first, measured->second};
        },
        [](StageFailure failure) { return failure; }, clock);
}

}  // namespace vestral::host_memory
