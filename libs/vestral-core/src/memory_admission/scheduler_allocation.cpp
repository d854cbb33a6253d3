// Scheduler graph allocation through a memory plan: the scheduler's working set of a graph is
// quoted per backend, the engine-owned chunks and the backends' private memory are reserved
// together, the private part is handed to the backends, and only then is the plan committed.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "ggml_runtime/cpu_graph.h"
#include "ggml_runtime/runner_memory.h"
#include "memory_admission/execution_scope_reads.h"
#include "memory_admission/owner_domain_rows.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::ggml_runtime {

namespace {

using memory_admission::AdmissionPlan;
using memory_admission::BackendMemoryAbiError;
using memory_admission::BackendQuoteGroup;
using memory_admission::NativeMemoryRequest;
using memory_admission::PlanBackendItems;
using memory_admission::RequestSemantics;

using Failure = std::unexpected<GgmlCpuGraphError>;

Failure fail_at(const char* stage, std::string message) {
    return Failure(memory_admission::admission_stage_error(stage, std::move(message), true));
}

// An interface failure of the scheduler road: device faults poison, capacity is an allocation
// failure, anything else an admission failure at the stage.
Failure interface_failure(RunnerGraph& graph, const char* stage, const BackendMemoryAbiError& e,
                          const memory_admission::BackendTerminalOutcome* outcome) {
    using Status = memory_admission::BackendStatusName;
    const Status status = outcome ? outcome->status.kind : memory_admission::backend_status_from_code(e.status).kind;
    const bool operation = e.kind == memory_admission::BackendMemoryAbiErrorKind::OperationFailed;
    if (outcome && memory_admission::terminal_outcome_poisons_runner(*outcome)) graph.scheduler->poisoned = true;
    if (operation && (status == Status::DeviceLost || status == Status::BackendPoisoned)) {
        graph.scheduler->poisoned = true;
        note_stage_failure(fmt::format("ggml status {}", e.status), stage, 2);
        return Failure(graph_error::simple(status == Status::DeviceLost ? GraphErrorKind::DeviceLost
                                                                                     : GraphErrorKind::BackendPoisoned));
    }
    if (operation && e.status == GGML_STATUS_ALLOC_FAILED) {
        note_stage_failure(fmt::format("ggml status {}", e.status), stage, 0);
        return Failure(graph_error::simple(GraphErrorKind::SchedulerGraphAllocationFailed));
    }
    return fail_at(stage, e.to_string());
}

// One quote group per plan group, under "{label}-{n}"; the first failure is noted at the label and
// ends the walk.
std::expected<std::vector<BackendQuoteGroup>, GgmlCpuGraphError> scheduler_plan_backends(const char* label,
                                                                                      const std::vector<PlanBackendItems>& groups) {
    std::vector<BackendQuoteGroup> out;
    for (size_t n = 0; n < groups.size(); ++n) {
        const auto& g = groups[n];
        if (g.backend == nullptr) return fail_at(label, "scheduler plan returned a null backend");
        auto handle = memory_admission::resolve_backend_memory_api(g.backend);
        if (!handle) {
            return Failure(memory_admission::note_admission_failure(label, memory_admission::abi_error(handle.error()), true));
        }
        std::map<uint64_t, RequestSemantics> semantics;
        for (const auto& r : g.requests) {
            semantics[r.request_id] = {fmt::format("{}-backend-{}-request-{}", label, n, r.request_id), 2, 0x3F};
        }
        auto identity = memory_admission::backend_device_identity(g.backend);
        if (!identity) return Failure(identity.error());
        auto group = memory_admission::describe_backend_memory(fmt::format("{}-{}", label, n), std::move(*identity), *handle,
                                                               g.requests, std::move(semantics),
                                                               {fmt::format("{}-backend-{}-shared", label, n), 2, 0x3F});
        if (!group) return Failure(memory_admission::note_admission_failure(label, group.error(), true));
        out.push_back(std::move(*group));
    }
    return out;
}

std::expected<AdmissionPlan, GgmlCpuGraphError> plan_groups(const char* label, const std::vector<PlanBackendItems>& groups) {
    auto described = scheduler_plan_backends(label, groups);
    if (!described) return std::unexpected(described.error());
    auto plan = memory_admission::admit_native_claims(std::move(*described));
    if (!plan) return Failure(memory_admission::note_admission_failure(label, plan.error(), true));
    return std::move(*plan);
}

// The engine part is quoted again and its reservation moved onto those fresh quotes, so the
// commit is checked against the backends' current state.
std::expected<memory_admission::NativeAllocationOwner, GgmlCpuGraphError> requote_engine_owner(
    memory_admission::NativeAllocationOwner owner, const std::vector<PlanBackendItems>& engine) {
    constexpr const char* kRefreshStage = "scheduler-engine/refresh";
    auto groups = scheduler_plan_backends("scheduler-engine-refresh", engine);
    if (!groups) return std::unexpected(groups.error());
    auto fresh = memory_admission::admit_native_claims(std::move(*groups));
    if (!fresh) return Failure(memory_admission::note_admission_failure(kRefreshStage, fresh.error(), true));
    auto rebound = memory_admission::rebind_owner_plan(std::move(owner), std::move(*fresh));
    if (!rebound) return Failure(memory_admission::note_admission_failure(kRefreshStage, rebound.error(), true));
    return std::move(*rebound);
}

// Right before the engine part's plan is committed.
std::expected<memory_admission::NativeAllocationOwner, GgmlCpuGraphError> refresh_engine_owner(
    memory_admission::AdmittedNativeTransaction admitted, const std::vector<PlanBackendItems>& engine) {
    return requote_engine_owner(memory_admission::new_allocation_owner(std::move(admitted), "scheduler-engine"), engine);
}

memory_admission::BackendTerminalIdentity plan_identity(const RunnerGraph& graph, const std::vector<memory_admission::AdmittedNativeTransaction>& admitted) {
    std::set<memory_admission::MemoryDomain> domains;
    for (const auto& t : admitted) {
        for (const auto& c : t.plan.domain_claims) domains.insert(c.domain);
    }
    return {parse_backend_provider(graph.identity.stable_id), graph.identity.stable_id,
            std::vector<memory_admission::MemoryDomain>(domains.begin(), domains.end())};
}

bool has_provisional_child(const memory_admission::ExecutionMemoryReservation& reservation) {
    const auto& children = reservation.children();
    return std::any_of(children.begin(), children.end(), [](const auto& c) { return c.provisional; });
}

// Hands each group's requests to its backend with the group's quote token: the backends size their
// private workspace now, and an engine part's quotes are proven still valid. A reserve that failed
// after an earlier private group was reserved may have changed the backends.
// When `stale` is given, a refusal of a quote that another thread's trim or growth made stale, on
// backends nothing has changed yet, sets it and leaves the runner as it was, so the caller may quote
// again.
std::expected<void, GgmlCpuGraphError> reserve_groups(RunnerGraph& graph, const AdmissionPlan& plan,
                                                      memory_admission::ExecutionMemoryReservation& reservation,
                                                      const memory_admission::BackendTerminalIdentity& identity, const char* stage,
                                                      bool earlier_groups_mutate, bool* stale = nullptr) {
    bool reserved_any = false;
    for (const auto& g : plan.groups) {
        auto reserved = memory_admission::reserve_private_backend_memory(g.handle, g.requests, g.quote_token);
        if (reserved) {
            reserved_any = true;
            continue;
        }
        const auto& e = reserved.error();
        const bool mutated = e.kind == memory_admission::BackendMemoryAbiErrorKind::UnstableReservePrivateCount ||
                             (earlier_groups_mutate && reserved_any);
        if (stale && !mutated && memory_admission::quote_went_stale(g)) {
            *stale = true;
            return fail_at(stage, e.to_string());
        }
        auto outcome = memory_admission::build_backend_terminal_outcome(
            identity, memory_admission::collect_backend_terminal_evidence({g.handle}, 0), memory_admission::TerminalStage::BackendPrivateReserve,
            e.kind == memory_admission::BackendMemoryAbiErrorKind::OperationFailed ? e.status : 0x7fffffff,
            mutated ? memory_admission::MutationProof::MayHaveMutated : memory_admission::MutationProof::ProvenUnchanged,
            memory_admission::ReleaseProof::Unproven);
        if (memory_admission::terminal_outcome_poisons_runner(outcome)) reservation.release_after_failure();
        return interface_failure(graph, stage, e, &outcome);
    }
    return {};
}

// The allocation's own private lease after its plan failed. Once the plan may have placed buffers
// the lease's memory is unproven: it is quarantined and the runner poisoned. Otherwise it is
// settled on its own, and only a failed settle poisons the runner.
void settle_lease_after_failure(RunnerGraph& graph, const std::shared_ptr<memory_admission::BackendPrivateLease>& lease,
                                bool quarantine) {
    if (!lease || !memory_admission::private_lease_pending(*lease)) return;
    if (quarantine) {
        memory_admission::quarantine_private_lease(*lease);
        poison_graph_runner(graph);
    } else if (!memory_admission::reconcile_private_lease(*lease)) {
        poison_graph_runner(graph);
    }
}

// Validates the refreshed engine part, commits the plan and settles the engine reservation at its
// quotes, or at the observed growth when a quote was provisional. `plan_committed` tells whether
// the plan's buffers were placed.
std::expected<void, GgmlCpuGraphError> finish_scheduler_plan(RunnerGraph& graph, memory_admission::NativeAllocationOwner& owner,
                                                             ggml_backend_sched_memory_plan_t plan,
                                                             const memory_admission::BackendTerminalIdentity& identity,
                                                             const std::vector<PlanBackendItems>& engine, bool& plan_committed) {
    std::unique_ptr<ggml_backend_sched_memory_plan, decltype(&ggml_backend_sched_memory_plan_free_v1)> owned(
        plan, &ggml_backend_sched_memory_plan_free_v1);
    for (int round = 0;; ++round) {
        bool stale = false;
        auto valid = reserve_groups(graph, owner.plan, owner.reservation, identity, "scheduler-engine/validate", false,
                                    round < memory_admission::kStaleQuoteRetries ? &stale : nullptr);
        if (valid) break;
        if (!stale) return valid;
        auto requoted = requote_engine_owner(std::move(owner), engine);
        if (!requoted) return std::unexpected(requoted.error());
        owner = std::move(*requoted);
    }
    auto committed = memory_admission::commit_scheduler_plan(owned.release(), identity);
    if (!committed) {
        if (memory_admission::terminal_outcome_poisons_runner(committed.error().outcome)) owner.reservation.release_after_failure();
        return interface_failure(graph, "scheduler-plan/commit", committed.error().error, &committed.error().outcome);
    }
    plan_committed = true;
    std::expected<void, memory_admission::NativeMemoryAdmissionError> settled;
    if (has_provisional_child(owner.reservation)) {
        auto delta = memory_admission::private_reconciliation_delta(owner.plan);
        if (!delta) {
            settled = std::unexpected(delta.error());
        } else if (auto r = owner.reservation.reconcile(*delta); !r) {
            settled = std::unexpected(memory_admission::memory_error(std::move(r.error())));
        }
    } else if (auto r = owner.reservation.commit(); !r) {
        settled = std::unexpected(memory_admission::memory_error(std::move(r.error())));
    }
    if (settled) return {};
    owner.reservation.release_after_failure();
    poison_graph_runner(graph);
    return Failure(memory_admission::note_admission_failure("scheduler-engine/reconcile", settled.error(), true));
}

}  // namespace

std::expected<void, GgmlCpuGraphError> allocate_graph_with_scheduler(RunnerGraph& graph, ggml_cgraph* cgraph) {
    if (graph.scheduler_poisoned()) return std::unexpected(graph_error::simple(GraphErrorKind::SchedulerPoisoned));
    if (graph.poisoned) return std::unexpected(graph_error::simple(GraphErrorKind::SessionPoisoned));
    SchedulerState& scheduler = *graph.scheduler;
    scheduler.allocation_owner.reset();
    ggml_backend_sched_memory_plan_t plan = nullptr;
    const int32_t created = ggml_backend_sched_memory_plan_create_v1(scheduler.sched, cgraph, &plan);
    if (created != 0 || plan == nullptr) {
        const BackendMemoryAbiError e{.kind = memory_admission::BackendMemoryAbiErrorKind::OperationFailed,
                                      .operation = "scheduler_plan/create", .status = created != 0 ? created : -1};
        return interface_failure(graph, "scheduler-plan/create", e, nullptr);
    }
    // Freed on every exit on which it was not committed.
    std::unique_ptr<ggml_backend_sched_memory_plan, decltype(&ggml_backend_sched_memory_plan_free_v1)> owned(
        plan, &ggml_backend_sched_memory_plan_free_v1);
    auto items = memory_admission::scheduler_plan_items(plan);
    if (!items) return fail_at("scheduler-plan/describe", items.error().to_string());
    std::vector<PlanBackendItems> engine, shared;
    for (const auto& g : *items) {
        PlanBackendItems e{g.backend, {}}, p{g.backend, {}};
        for (const auto& r : g.requests) {
            if (r.request_kind != GGML_MEMORY_REQUEST_BUFFER && r.request_kind != GGML_MEMORY_REQUEST_GRAPH_PRIVATE &&
                r.request_kind != GGML_MEMORY_REQUEST_GRAPH_CHUNK) {
                return fail_at("scheduler-plan/describe", fmt::format("unsupported scheduler memory request kind {}", r.request_kind));
            }
            (r.request_kind == GGML_MEMORY_REQUEST_GRAPH_PRIVATE ? p : e).requests.push_back(r);
        }
        if (!e.requests.empty()) engine.push_back(std::move(e));
        if (!p.requests.empty()) shared.push_back(std::move(p));
    }
    auto broker = execution::current_memory_broker();
    if (!broker) return fail_at("scheduler-plan/broker", memory_admission::kBrokerMissing);
    std::vector<memory_admission::PrivateLeaseList*> lease_lists;  // of the private groups' backends, first seen first
    for (const auto& g : shared) {
        auto owner = scheduler.owner_leases.find(g.backend);
        if (owner == scheduler.owner_leases.end()) {
            return fail_at("scheduler-private/owner",
                           fmt::format("scheduler plan named unknown backend owner 0x{:x}", reinterpret_cast<uintptr_t>(g.backend)));
        }
        auto* list = &owner->second->private_leases;
        if (std::find(lease_lists.begin(), lease_lists.end(), list) == lease_lists.end()) lease_lists.push_back(list);
    }
    // A backend's private memory is admitted once and then reused while it holds a lease. A settled
    // lease is handed to the current job; a pending one waits for the next compute.
    if (!shared.empty() && std::all_of(lease_lists.begin(), lease_lists.end(), [](const auto* l) { return !l->empty(); })) {
        for (const auto* list : lease_lists) {
            const auto& last = *list->back();
            if (!memory_admission::private_lease_pending(last)) memory_admission::touch_private_lease(last);
        }
        shared.clear();
    }

    std::vector<AdmissionPlan> plans;
    if (!shared.empty()) {
        auto p = plan_groups("scheduler-private", shared);
        if (!p) return std::unexpected(p.error());
        plans.push_back(std::move(*p));
    }
    if (!engine.empty()) {
        auto p = plan_groups("scheduler-engine", engine);
        if (!p) return std::unexpected(p.error());
        plans.push_back(std::move(*p));
    }
    std::vector<memory_admission::AdmittedNativeTransaction> admitted;
    if (!plans.empty()) {
        auto owners = memory_admission::admit_partitioned_owners(std::move(plans), broker, execution::current_execution_cohort());
        if (!owners) return Failure(memory_admission::note_admission_failure("scheduler-candidate", owners.error(), true));
        admitted = std::move(*owners);
    }
    const auto identity = plan_identity(graph, admitted);

    // A provisional private quote stays pending until the first compute has shown what the backends
    // really keep; what they took while reserving is carried into that reconciliation.
    std::shared_ptr<memory_admission::BackendPrivateLease> lease;
    size_t next = 0;
    if (!shared.empty()) {
        auto& t = admitted[next++];
        const bool provisional = has_provisional_child(t.reservation);
        for (int round = 0;; ++round) {
            bool stale = false;
            auto r = reserve_groups(graph, t.plan, t.reservation, identity, "scheduler-private/reserve", true,
                                    round < memory_admission::kStaleQuoteRetries ? &stale : nullptr);
            if (r) break;
            if (!stale) return r;
            if (auto again = memory_admission::admit_again(t, broker); !again) {
                return Failure(memory_admission::note_admission_failure("scheduler-private/requote", again.error(), true));
            }
        }
        lease = std::make_shared<memory_admission::BackendPrivateLease>();
        lease->owner = memory_admission::new_allocation_owner(std::move(t), "scheduler-private");
        for (auto* list : lease_lists) list->push_back(lease);
        scheduler.private_leases.push_back(lease);
        auto settled = provisional ? memory_admission::carry_deferred_private_reconciliation(*lease, true)
                                   : memory_admission::reconcile_private_lease(*lease);
        if (!settled) {
            poison_graph_runner(graph);
            return fail_at(provisional ? "scheduler-private/checkpoint" : "scheduler-private/commit", settled.error().to_string());
        }
    }
    std::vector<memory_admission::NativeAllocationOwner> engine_owners;
    if (!engine.empty()) {
        bool plan_committed = false;
        auto owner = refresh_engine_owner(std::move(admitted[next++]), engine);
        std::expected<void, GgmlCpuGraphError> finished;
        if (!owner) {
            finished = std::unexpected(owner.error());
        } else {
            finished = finish_scheduler_plan(graph, *owner, owned.release(), identity, engine, plan_committed);
        }
        if (!finished) {
            // Even when the backends could not be described again: a lease left pending would hold
            // the device's exclusive gate for this job until a compute that never comes.
            settle_lease_after_failure(graph, lease, plan_committed);
            return finished;
        }
        engine_owners.push_back(std::move(*owner));
    } else {
        auto committed = memory_admission::commit_scheduler_plan(owned.release(), identity);
        if (!committed) {
            auto failed = interface_failure(graph, "scheduler-plan/commit", committed.error().error, &committed.error().outcome);
            settle_lease_after_failure(graph, lease, memory_admission::terminal_outcome_poisons_runner(committed.error().outcome));
            return failed;
        }
    }
    // The engine part moved the backends' figures: the pending lease starts from them again.
    if (lease && memory_admission::private_lease_pending(*lease)) {
        if (auto rebased = memory_admission::carry_deferred_private_reconciliation(*lease, false); !rebased) {
            poison_graph_runner(graph);
            return fail_at("scheduler-private/sibling-rebase", rebased.error().to_string());
        }
    }
    // The new working set replaces the previous one's books.
    scheduler.engine_owners = std::move(engine_owners);
    scheduler.allocation_owner = graph.graph_sequence;
    return {};
}

}  // namespace vestral::ggml_runtime
