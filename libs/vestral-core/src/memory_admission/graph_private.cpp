// The memory an accelerator backend keeps for itself while it computes a graph without a
// scheduler: quoted as one graph-private request, admitted once per backend, handed to the
// backend, and committed or (when the quote was provisional) reconciled after the first compute.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "common/checked_math.h"
#include "ggml_runtime/cpu_graph.h"
#include "runtime_vocabulary/stage_failure.h"
#include "memory_admission/native_allocation.h"

namespace vestral::memory_admission {

using R = BackendPrivateReservationError::Kind;

// A lease without an owner is never pending, so callers that test this first skip it, whereas
// reconcile_private_lease answers AlreadyQuarantined for the same lease unless it is already
// reconciled.
bool private_lease_pending(const BackendPrivateLease& lease) {
    return !lease.reconciled && !lease.quarantined && lease.owner.has_value();
}

void touch_private_lease(const BackendPrivateLease& lease) {
    if (lease.owner) lease.owner->settle_to_current_job();
}

// The flag is exchanged before the release, so however many failure paths reach one lease,
// release_after_failure runs once. The owner stays in place; from then on the flag alone makes
// reconciliation refuse.
void quarantine_private_lease(BackendPrivateLease& lease) {
    if (std::exchange(lease.quarantined, true)) return;
    if (lease.owner) lease.owner->reservation.release_after_failure();
}

void quarantine_private_leases(const PrivateLeaseList& leases) {
    for (const auto& lease : leases) quarantine_private_lease(*lease);
}

// Settles a lease at most once: a reconciled lease returns success without touching the
// reservation again, so the backend's list and several graphs may all hold it and each call this.
// Every failure of the settlement itself quarantines the lease before returning, so a later call
// gets AlreadyQuarantined instead of a second attempt.
std::expected<void, BackendPrivateReservationError> reconcile_private_lease(BackendPrivateLease& lease) {
    if (lease.reconciled) return {};
    if (lease.quarantined || !lease.owner) return std::unexpected(BackendPrivateReservationError{.kind = R::AlreadyQuarantined});
    ExecutionMemoryReservation& reservation = lease.owner->reservation;
    const auto& children = reservation.children();
    // With no children there are no bytes to commit, so the lease just counts as settled.
    if (children.empty()) {
        lease.reconciled = true;
        return {};
    }
    std::expected<void, ExecutionMemoryError> settled;
    // One provisional child is enough to send the whole reservation through a measured delta; a
    // plain commit is taken only when every child's quote was final.
    if (std::any_of(children.begin(), children.end(), [](const auto& c) { return c.provisional; })) {
        auto delta = private_reconciliation_delta(lease.owner->plan);
        if (!delta) {
            quarantine_private_lease(lease);
            return std::unexpected(BackendPrivateReservationError{.kind = R::PostAllocationStatsFailed, .cause = delta.error().to_string()});
        }
        settled = reservation.reconcile(*delta);
    } else {
        settled = reservation.commit();
    }
    if (!settled) {
        quarantine_private_lease(lease);
        return std::unexpected(BackendPrivateReservationError{.kind = R::BrokerReconciliationFailed, .cause = settled.error().to_string()});
    }
    lease.reconciled = true;
    return {};
}

// The list is emptied before the walk, so a second call finds nothing to do. A lease that another
// graph has deferred as well has at least three holders and is left pending for that graph to
// settle.
void settle_abandoned_private_leases(PrivateLeaseList& leases) {
    for (const auto& lease : std::exchange(leases, {})) {
        // Two holders: the backend's list and this graph. A failure quarantines the lease, which
        // gives the gate back as well; teardown reports nothing.
        if (lease.use_count() <= 2 && private_lease_pending(*lease)) (void)reconcile_private_lease(*lease);
    }
}

// Keeps a provisional lease open while moving the growth seen so far into its plan. For example,
// 100 carried bytes of a domain and a fresh growth of 20 leave 120. With apply false the walk
// still runs and its errors still quarantine the lease, but no growth is added; the observations
// are replaced either way.
std::expected<void, BackendPrivateReservationError> carry_deferred_private_reconciliation(BackendPrivateLease& lease, bool apply) {
    if (lease.reconciled) return {};
    if (lease.quarantined || !lease.owner) return std::unexpected(BackendPrivateReservationError{.kind = R::AlreadyQuarantined});
    AdmissionPlan& plan = lease.owner->plan;
    // Sums are built in a copy, so an overflow on a later claim leaves the plan's own carried
    // growth as it was.
    std::map<MemoryDomain, uint64_t> carried = plan.carried_growth;
    auto fresh = observe_post_allocation(plan.groups);
    std::expected<void, NativeMemoryAdmissionError> walked;
    if (!fresh) {
        walked = std::unexpected(fresh.error());
    } else {
        walked = for_each_claimed_growth(plan, *fresh, [&](const DomainClaim& claim, const DomainObservation&, uint64_t growth)
                                             -> std::expected<void, NativeMemoryAdmissionError> {
            if (!apply) return {};
            auto sum = checked_add(carried[claim.domain], growth);
            if (!sum) return std::unexpected(overflow_error("deferred private reconciliation carry"));
            carried[claim.domain] = *sum;
            return {};
        });
    }
    if (!walked) {
        quarantine_private_lease(lease);
        return std::unexpected(BackendPrivateReservationError{.kind = R::PostAllocationStatsFailed, .cause = walked.error().to_string()});
    }
    // Reached only when both the observation and the walk succeeded, which is what makes
    // dereferencing fresh valid here. Carried growth and observations change together, so the plan
    // does not pair new sums with old readings.
    plan.carried_growth = std::move(carried);
    plan.observations = std::move(*fresh);
    return {};
}

}  // namespace vestral::memory_admission

namespace vestral::ggml_runtime {

namespace {

using memory_admission::admission_stage_error;
using Result = std::expected<void, GgmlCpuGraphError>;

constexpr const char* kResource = "direct-graph-private-request-1";

}  // namespace

void poison_graph_runner(RunnerGraph& graph) {
    graph.poisoned = true;
    if (graph.lifecycle) graph.lifecycle->record_failure_once(ggml_runtime::GraphFailureCause::Poisoned);
    if (graph.scheduler) graph.scheduler->poisoned = true;
}

// Admits the private request on a backend's first direct graph; later graphs find the lease in the
// backend's list and share it. The order is quote and admission, then the backend's own reserve
// for each group, then the lease, so a refused admission returns before the backend is asked to
// reserve anything.
Result admit_direct_graph_private(RunnerGraph& graph, ggml_cgraph* cgraph) {
    memory_admission::PrivateLeaseList& leases = graph.backend->private_leases;
    if (!leases.empty()) {
        // The backend's private working set is leased already; a pending lease waits for this compute.
        const auto& last = leases.back();
        if (memory_admission::private_lease_pending(*last)) {
            // Several graphs can defer the same lease. Whichever finishes its compute first
            // settles it, and the others then get the early success of a reconciled lease.
            graph.deferred_private_leases.push_back(last);
        } else {
            memory_admission::touch_private_lease(*last);
        }
        graph.private_admitted = true;
        return {};
    }
    ggml_backend_t backend = graph.backend->get();
    memory_admission::NativeMemoryRequest request = memory_admission::new_native_memory_request();
    request.request_kind = GGML_MEMORY_REQUEST_GRAPH_PRIVATE;
    request.request_id = 1;
    request.primary_backend = reinterpret_cast<uintptr_t>(backend);
    request.graph = reinterpret_cast<uintptr_t>(cgraph);
    const memory_admission::RequestSemantics semantics{kResource, 2, 0x3F};
    // The semantics map is keyed by request_id, so its key 1 has to match the id set on the
    // request above.
    auto admitted = memory_admission::admit_backend_requests(
        {"direct-graph-private", "direct-graph-private/broker", "direct-graph-private/abi", "direct-graph-private/quote",
         "direct-graph-private/admit"},
        backend, {request}, {{1, semantics}}, semantics);
    if (!admitted) return std::unexpected(admitted.error());
    for (const auto& g : admitted->plan.groups) {
        auto reserved = memory_admission::reserve_private_backend_memory(g.handle, g.requests, g.quote_token);
        if (reserved) continue;
        const auto& e = reserved.error();
        // Only an unstable reserve count is treated as a possible change inside the backend; the
        // other error kinds are recorded as proven unchanged, with no release proof required.
        const bool mutated = e.kind == memory_admission::BackendMemoryAbiErrorKind::UnstableReservePrivateCount;
        auto outcome = std::make_shared<const memory_admission::BackendTerminalOutcome>(memory_admission::build_backend_terminal_outcome(
            {parse_backend_provider(graph.identity.stable_id), g.backend_identity, memory_admission::terminal_resource_domains(admitted->plan)},
            memory_admission::collect_backend_terminal_evidence({g.handle}, 0), memory_admission::TerminalStage::BackendPrivateReserve,
            e.kind == memory_admission::BackendMemoryAbiErrorKind::OperationFailed ? e.status : 0x7fffffff,
            mutated ? memory_admission::MutationProof::MayHaveMutated : memory_admission::MutationProof::ProvenUnchanged,
            mutated ? memory_admission::ReleaseProof::Unproven : memory_admission::ReleaseProof::NotRequired));
        // Only severity 3 poisons the runner and releases the reservation as failed. A milder
        // outcome still returns the error but leaves the runner unpoisoned.
        if (memory_admission::outcome_severity(*outcome) == 3) {
            admitted->reservation.release_after_failure();
            poison_graph_runner(graph);
        }
        const memory_admission::BackendPrivateReservationError failure{memory_admission::BackendPrivateReservationError::Kind::ReserveFailed,
                                                                       g.group_id, outcome, e.to_string()};
        return std::unexpected(admission_stage_error("direct-graph-private/reserve", failure.to_string(), true));
    }
    const auto& children = admitted->reservation.children();
    // Must be worked out before the admission is moved into the owner below, since the children
    // belong to its reservation.
    const bool provisional = std::any_of(children.begin(), children.end(), [](const auto& c) { return c.provisional; });
    auto lease = std::make_shared<memory_admission::BackendPrivateLease>();
    lease->owner = memory_admission::new_allocation_owner(std::move(*admitted), kResource);
    // Listed before it is settled, so the backend keeps the lease alive and the next admission
    // finds it instead of quoting again.
    leases.push_back(lease);
    if (provisional) {
        graph.deferred_private_leases.push_back(std::move(lease));
    } else if (auto reconciled = memory_admission::reconcile_private_lease(*lease); !reconciled) {
        poison_graph_runner(graph);
        return std::unexpected(admission_stage_error("direct-graph-private/commit", reconciled.error().to_string(), true));
    }
    graph.private_admitted = true;
    return {};
}

// Runs after a compute, whose status is passed in. It settles scheduler leases first and then this
// graph's deferred ones, and keeps only the first failure for the report.
Result reconcile_deferred_private_leases(RunnerGraph& graph, int32_t status) {
    std::optional<memory_admission::BackendPrivateReservationError> failure;
    if (graph.scheduler) {
        // The scheduler backends' private leases still pending since their plan; the first failure
        // ends the walk.
        for (const auto& [raw, backend] : graph.scheduler->owner_leases) {
            // A copy of the list holds its own references, so the walk does not depend on the
            // backend's list staying unchanged.
            const memory_admission::PrivateLeaseList leases = backend->private_leases;
            for (const auto& lease : leases) {
                if (!memory_admission::private_lease_pending(*lease)) continue;
                if (auto reconciled = memory_admission::reconcile_private_lease(*lease); !reconciled) {
                    failure = reconciled.error();
                    break;
                }
            }
            if (failure) break;
        }
    }
    // Unlike the scheduler walk, this one goes on after a failure: the list has already been
    // emptied, so a lease skipped here would lose its place among the graph's deferred leases
    // while still pending.
    for (const auto& lease : std::exchange(graph.deferred_private_leases, {})) {
        auto reconciled = memory_admission::reconcile_private_lease(*lease);
        if (!reconciled && !failure) failure = reconciled.error();
    }
    if (!failure) return {};
    if (status != 0) {
        // The compute's own failure is reported; the scheduler cannot be trusted after both.
        if (graph.scheduler) graph.scheduler->poisoned = true;
        return {};
    }
    poison_graph_runner(graph);
    return std::unexpected(admission_stage_error("scheduler-private/first-compute-reconcile", failure->to_string(), true));
}

}  // namespace vestral::ggml_runtime
