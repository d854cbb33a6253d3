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
#include "memory_admission/exclusive_hold_wait.h"
#include "memory_admission/execution_memory_ledger.h"

namespace vestral::host_memory {

// The monotonic clock and the sleep of the exclusive-hold wait; tests inject their own.
using HostAdmissionClock = memory_admission::WaitClock;

// An admitted claim; dropping it releases the reservation. Empty for a reserve-only admission of
// zero bytes.
struct AdmittedHostReservation {
    std::optional<memory_admission::ExecutionMemoryReservation> reservation;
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
std::expected<uint64_t, StageFailure> reconcile_host_claim(memory_admission::ExecutionMemoryReservation& reservation,
                                                          const HostStateQuote& quote, uint64_t measured_peak,
                                                          uint64_t measured_retained);
StageFailure host_build_failure(HostBuildFailure failure);

// Reserve-only form: the caller creates the memory itself after a success.
std::expected<AdmittedHostReservation, StageFailure> admit_host_state(
    std::string_view resource_id, uint64_t bytes, const HostAdmissionClock& clock = HostAdmissionClock::system());

// Full form: `build()` gives std::expected<State, HostBuildFailure>; `measure(const State&)` gives
// std::expected<std::pair<uint64_t, uint64_t>, HostBuildFailure> (peak, retained).
template <class Build, class Measure>
auto admit_host_state(const HostStateQuote& quote, Build&& build, Measure&& measure,
                      const HostAdmissionClock& clock = HostAdmissionClock::system())
    -> std::expected<AdmittedHostState<typename std::invoke_result_t<Build>::value_type>, StageFailure> {
    using State = typename std::invoke_result_t<Build>::value_type;
    auto claim = reserve_host_claim(quote, clock);
    if (!claim) return std::unexpected(std::move(claim.error()));
    auto state = build();
    if (!state) return std::unexpected(host_build_failure(std::move(state.error())));
    auto measured = measure(std::as_const(*state));
    if (!measured) return std::unexpected(host_build_failure(std::move(measured.error())));
    auto admitted = reconcile_host_claim(*claim, quote, measured->first, measured->second);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    return AdmittedHostState<State>{{std::move(*claim), *admitted}, std::move(*state)};
}

}  // namespace vestral::host_memory
