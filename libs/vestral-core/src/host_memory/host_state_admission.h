#pragma once
// Host-state admission: the one way host memory comes under the process-wide memory broker. It
// observes the machine, reserves a system-memory claim for the quote (waiting while another
// candidate holds the domain exclusively), builds and measures the state, observes again and
// reconciles the reservation with what was built. Each stage that fails has its label; the first
// failure is recorded in the thread's failure observations and everything held is released.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "host_memory/host_state_quote.h"
#include "host_memory/system_memory_owner.h"
#include "memory_admission/exclusive_hold_wait.h"
#include "memory_admission/execution_memory_ledger.h"

namespace vestral::host_memory {

// The monotonic clock and the sleep of the exclusive-hold wait; tests inject their own.
using HostAdmissionClock = memory_admission::WaitClock;

// An admitted claim; dropping it closes its owner in the receipt log, then releases the
// reservation. Empty for a reserve-only admission of zero bytes.
struct AdmittedHostReservation {
    std::optional<memory_admission::ExecutionMemoryReservation> reservation;
    std::optional<SystemMemoryOwner> owner;  // none while receipts do not record
    uint64_t admitted_retained = 0;
};

template <class State>
struct AdmittedHostState {
    AdmittedHostReservation admission;
    State state;  // destroyed before the reservation is released
};

// A build or measure step fails with a plain text (reported under "host_state_allocate") or with
// a failure of its own, returned unchanged.
using HostBuildFailure = std::variant<std::string, StageFailure>;

// Steps shared by both forms, exposed for the template below.
std::expected<memory_admission::ExecutionMemoryReservation, StageFailure> reserve_host_claim(const HostStateQuote& quote, const HostAdmissionClock& clock);
// Reconciles the claim with max(quoted, measured) and names it in the receipt log; on success the
// reservation moves into the result, on failure it stays with the caller.
std::expected<AdmittedHostReservation, StageFailure> reconcile_host_claim(memory_admission::ExecutionMemoryReservation& reservation,
                                                                          const HostStateQuote& quote, uint64_t measured_peak,
                                                                          uint64_t measured_retained);
StageFailure host_build_failure(HostBuildFailure failure);

// Reserve-only form: the caller creates the memory itself after a success.
std::expected<AdmittedHostReservation, StageFailure> admit_host_state(
    std::string_view resource_id, uint64_t bytes, const HostAdmissionClock& clock = HostAdmissionClock::system());

// A built state with the peak and retained bytes measured on it.
template <class State>
struct MeasuredHostState {
    State state;
    uint64_t peak = 0;
    uint64_t retained = 0;
};

// The one admission procedure of every site: `build_measure()` gives
// std::expected<MeasuredHostState<State>, SiteError> (its failure is returned unchanged, the state
// released before the reservation); the site's `stage_form(StageFailure)` makes its SiteError of
// a stage failure. A measured retained figure above the measured peak fails under
// "host_state_measure".
template <class BuildMeasure, class StageForm>
auto admit_measured_host_state(const HostStateQuote& quote, BuildMeasure&& build_measure, StageForm&& stage_form,
                               const HostAdmissionClock& clock)
    -> std::expected<AdmittedHostState<decltype(std::declval<typename std::invoke_result_t<BuildMeasure&>::value_type>().state)>,
                     typename std::invoke_result_t<BuildMeasure&>::error_type> {
    using State = decltype(std::declval<typename std::invoke_result_t<BuildMeasure&>::value_type>().state);
    auto claim = reserve_host_claim(quote, clock);
    if (!claim) return std::unexpected(stage_form(std::move(claim.error())));
    auto built = build_measure();
    if (!built) return std::unexpected(std::move(built.error()));
    if (auto refused = host_state_measure_failure(built->peak, built->retained))
        return std::unexpected(stage_form(std::move(*refused)));
    auto admitted = reconcile_host_claim(*claim, quote, built->peak, built->retained);
    if (!admitted) return std::unexpected(stage_form(std::move(admitted.error())));
    return AdmittedHostState<State>{std::move(*admitted), std::move(built->state)};
}

// Full form: `build()` gives std::expected<State, HostBuildFailure>; `measure(const State&)` gives
// std::expected<std::pair<uint64_t, uint64_t>, HostBuildFailure> (peak, retained).
template <class Build, class Measure>
auto admit_host_state(const HostStateQuote& quote, Build&& build, Measure&& measure,
                      const HostAdmissionClock& clock = HostAdmissionClock::system())
    -> std::expected<AdmittedHostState<typename std::invoke_result_t<Build>::value_type>, StageFailure> {
    using State = typename std::invoke_result_t<Build>::value_type;
    return admit_measured_host_state(
        quote,
        [&]() -> std::expected<MeasuredHostState<State>, StageFailure> {
            auto state = build();
            if (!state) return std::unexpected(host_build_failure(std::move(state.error())));
            auto measured = measure(std::as_const(*state));
            if (!measured) return std::unexpected(host_build_failure(std::move(measured.error())));
            return MeasuredHostState<State>{std::move(*state), measured->first, measured->second};
        },
        [](StageFailure failure) { return failure; }, clock);
}

// A prepared-runtime site: one measured byte count stands for both peak and retained. `build()`
// gives std::expected<State, SiteError> (returned unchanged); `measure(const State&)` gives
// std::expected<uint64_t, std::string>, whose text becomes `measure_failure(text)`.
template <class Build, class Measure, class MeasureFailure, class StageForm>
auto admit_measured_runtime(const HostStateQuote& quote, Build&& build, Measure&& measure, MeasureFailure&& measure_failure,
                            StageForm&& stage_form, const HostAdmissionClock& clock = HostAdmissionClock::system()) {
    using Built = std::invoke_result_t<Build&>;
    using State = typename Built::value_type;
    using SiteError = typename Built::error_type;
    return admit_measured_host_state(
        quote,
        [&]() -> std::expected<MeasuredHostState<State>, SiteError> {
            auto state = build();
            if (!state) return std::unexpected(std::move(state.error()));
            auto measured = measure(std::as_const(*state));
            if (!measured) return std::unexpected(measure_failure(std::move(measured.error())));
            return MeasuredHostState<State>{std::move(*state), *measured, *measured};
        },
        stage_form, clock);
}

}  // namespace vestral::host_memory
