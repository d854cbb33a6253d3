/*
 * Brings system memory under the process-wide broker in two steps. reserve_host_claim observes the
 * host and reserves the quoted bytes, retrying while the wait allows; reconcile_host_claim then
 * observes again and settles that reservation on the larger of the quoted and measured figures.
 * admit_host_state runs both back to back, while the templates in the header build and measure the
 * state in between.
 */
#include "host_memory/host_state_admission.h"

#include "memory_admission/execution_scope_reads.h"
#include "memory_admission/host_readings.h"

namespace vestral::host_memory {

namespace {

using memory_admission::DomainClaim;
using memory_admission::MemoryDomain;
using memory_admission::MemoryPlacement;
using memory_admission::ObservationConfidence;

struct HostSnapshot {
    uint64_t available = 0, total = 0;
};

std::expected<HostSnapshot, std::string> observe_host() {
    const auto figures = execution::host_physical_memory();
    // A total of zero counts as no reading, so a claim is never built from it.
    if (!figures || figures->total == 0) return std::unexpected("host total-memory observation is unavailable");
    return HostSnapshot{figures->free, figures->total};
}

DomainClaim host_claim(const HostStateQuote& quote, std::optional<uint64_t> cohort, HostSnapshot snapshot) {
    DomainClaim claim;
    claim.cohort = cohort;
    claim.resource_id = quote.resource_id;
    claim.domain = MemoryDomain::system_memory();
    claim.free_bytes = snapshot.available;
    claim.total_bytes = snapshot.total;
    claim.confidence = ObservationConfidence::DeviceSnapshot;
    claim.peak = quote.peak_bytes;
    claim.retained = quote.retained_bytes;
    claim.provisional = true;
    return claim;
}

}  // namespace

std::expected<memory_admission::ExecutionMemoryReservation, StageFailure> reserve_host_claim(const HostStateQuote& quote,
                                                                  const HostAdmissionClock& clock) {
    auto broker = execution::current_memory_broker();
    if (!broker) {
        return std::unexpected(
            stage_failure("system-memory allocation has no injected process-wide memory broker", kAdmissionStage));
    }
    auto snapshot = observe_host();
    if (!snapshot) return std::unexpected(stage_failure_from_string(std::move(snapshot.error()), kObserveBeforeStage));
    const std::optional<uint64_t> cohort = execution::current_execution_cohort();
    const execution::ExecutionSlot services = execution::current_services_slot();
    const MemoryPlacement placement{.form = services.set() ? MemoryPlacement::kUnrecorded : MemoryPlacement::kUnplaced};
    memory_admission::ExclusiveHoldWait wait(clock);
    // Each retry takes a new snapshot, as free memory may have changed during the wait, while the
    // cohort and services slot stay as first read. An error that retry_after() turns down ends the
    // loop and is reported as the admission failure.
    for (;;) {
        auto reserved = broker->reserve({host_claim(quote, cohort, *snapshot)}, services.set(), services.number, placement);
        if (reserved) return std::move(*reserved);
        if (!wait.retry_after(reserved.error())) {
            return std::unexpected(stage_failure_from_string(reserved.error().to_string(), kAdmissionStage));
        }
        snapshot = observe_host();
        if (!snapshot) return std::unexpected(stage_failure_from_string(std::move(snapshot.error()), kObserveBeforeStage));
    }
}

std::expected<AdmittedHostReservation, StageFailure> reconcile_host_claim(memory_admission::ExecutionMemoryReservation& reservation,
                                                                          const HostStateQuote& quote, uint64_t measured_peak,
                                                                          uint64_t measured_retained) {
    // Taking each maximum separately keeps retained within peak if both pairs obey that. A quote
    // of peak 100, retained 40 and a measurement of 80 and 60 reconcile as 100 and 60.
    const uint64_t peak = std::max(quote.peak_bytes, measured_peak);
    const uint64_t retained = std::max(quote.retained_bytes, measured_retained);
    auto after = observe_host();
    if (!after) return std::unexpected(host_observe_after_failure(std::move(after.error())));
    auto reconciled = reservation.reconcile(
        {{MemoryDomain::system_memory(), after->available, after->total, ObservationConfidence::DeviceSnapshot, peak, retained}});
    if (!reconciled) return std::unexpected(host_reconcile_failure(reconciled.error()));
    auto owner = current_system_memory_owner({quote.resource_id, quote.retained_bytes, peak, retained, false});
    return AdmittedHostReservation{std::move(reservation), std::move(owner), retained};
}

StageFailure host_build_failure(HostBuildFailure failure) {
    // Plain text gets its stage label and is recorded here; a StageFailure passes through with its
    // own stage and no new record.
    if (auto* text = std::get_if<std::string>(&failure)) return stage_failure_from_string(std::move(*text), kAllocateStage);
    return std::get<StageFailure>(std::move(failure));
}

std::expected<AdmittedHostReservation, StageFailure> admit_host_state(std::string_view resource_id, uint64_t bytes,
                                                                      const HostAdmissionClock& clock) {
    // Zero bytes succeed before the broker is looked up, so this works in a scope that has none.
    if (bytes == 0) return AdmittedHostReservation{};
    auto quote = new_host_state_quote_from_view(resource_id, bytes, bytes);
    if (!quote) return std::unexpected(std::move(quote.error()));
    auto claim = reserve_host_claim(*quote, clock);
    if (!claim) return std::unexpected(std::move(claim.error()));
    // Nothing is built yet, so the requested size serves as the measurement: for 4096 bytes, peak
    // and retained both stay 4096. If this fails, `claim` still owns the reservation and releases
    // it on return.
    return reconcile_host_claim(*claim, *quote, bytes, bytes);
}

}  // namespace vestral::host_memory
