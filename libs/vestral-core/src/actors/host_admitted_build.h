#pragma once
// A runtime with host-side state built on its actor thread under host-memory admission: the
// quoted footprint is reserved with the process-wide broker (waiting out another candidate's
// exclusive hold), the runtime is built and measured, the machine observed again and the
// reservation reconciled with max(quoted, measured). The reservation then lives as long as the
// runtime, named in the receipt log by its system-memory owner; every failure after it was granted
// releases it before the step returns.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "host_memory/host_state_admission.h"

namespace vestral::actors {

template <class Runtime>
struct HostAdmittedRuntime {
    std::optional<memory_admission::ExecutionMemoryReservation> reservation;
    std::optional<host_memory::SystemMemoryOwner> owner;  // the runtime's name in the receipt log
    Runtime runtime;  // destroyed before the owner and the reservation
    std::uint64_t quoted_peak_bytes = 0;
    std::uint64_t quoted_retained_bytes = 0;
    std::uint64_t retained_host_bytes = 0;  // max(quoted, measured): what the actor reports ready with
};

// "{stage}: {detail}", the message a stage failure carries in a family's failure form.
inline std::string stage_failure_message(const ggml_runtime::StageFailure& failure) {
    return failure.stage + ": " + failure.detail;
}

// `build()` gives std::expected<Runtime, Error>, returned unchanged when it fails;
// `measure(const Runtime&)` gives std::expected<uint64_t, std::string>; `failure(message)` is the
// family's failure form for stage failures and for the measure hook's text. Without a quote only
// the build runs.
template <class Build, class Measure, class FailureForm>
auto build_runtime_under_host_admission(std::optional<host_memory::HostStateQuote> quote, Build&& build, Measure&& measure,
                                        FailureForm&& failure,
                                        const host_memory::HostAdmissionClock& clock = host_memory::HostAdmissionClock::system())
    -> std::expected<HostAdmittedRuntime<typename std::invoke_result_t<Build&>::value_type>,
                     typename std::invoke_result_t<Build&>::error_type> {
    using Runtime = typename std::invoke_result_t<Build&>::value_type;
    if (!quote) {
        auto runtime = build();
        if (!runtime) return std::unexpected(std::move(runtime.error()));
        return HostAdmittedRuntime<Runtime>{std::nullopt, std::nullopt, std::move(*runtime)};
    }
    auto admitted = host_memory::admit_measured_runtime(
        *quote, build, measure, failure,
        [&](const ggml_runtime::StageFailure& stage) { return failure(stage_failure_message(stage)); }, clock);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    return HostAdmittedRuntime<Runtime>{std::move(admitted->admission.reservation), std::move(admitted->admission.owner),
                                        std::move(admitted->state),
                                        quote->peak_bytes, quote->retained_bytes, admitted->admission.admitted_retained};
}

}  // namespace vestral::actors
