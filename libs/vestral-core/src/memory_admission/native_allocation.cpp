/*
 * Carries an admitted memory reservation through to a backend buffer that owns it. Requests are
 * quoted and admitted against the current broker, the quote tokens are validated, the buffer is
 * allocated, and the reservation is then committed or reconciled with observed growth. The
 * admitted transaction passes by reference through these steps, and one of them may replace it
 * with a newer admission. A failure after token validation begins usually yields a terminal
 * outcome, which decides whether the reservation must be released as failed. On success the
 * reservation and plan move into an owner, with a lease when the scope records them.
 */
#include "memory_admission/native_allocation.h"

#include <fmt/format.h>
#include <ggml-cpu.h>
#include <ggml-ext.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "common/assert.h"
#include "common/checked_math.h"
#include "common/unicode_trim.h"
#include "ggml_runtime/thread_graph_state.h"
#include "memory_admission/execution_scope_reads.h"
#include "memory_admission/lane_identity.h"
#include "memory_admission/native_memory_owner.h"
#include "memory_admission/owner_domain_rows.h"
#include "memory_admission/receipt_digest.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::memory_admission {

namespace {

using ggml_runtime::GgmlCpuGraphError;
namespace graph_error = ggml_runtime::graph_error;
using A = NativeAllocationError::Kind;

// The outcome of a failed step: the group's backend identity, the plan's domains in order and the
// evidence of each distinct backend, first seen first.
std::shared_ptr<const BackendTerminalOutcome> outcome_of(const AdmissionPlan& plan, TerminalStage stage, int32_t status,
                                                         MutationProof mutation, ReleaseProof proof) {
    // Must run while the plan is still intact, since domains, handles and identity are all read
    // from it. The proof arguments are taken as given and not checked here.
    BackendTerminalIdentity identity;
    identity.resource_domains = terminal_resource_domains(plan);
    std::vector<BackendMemoryHandle> handles;
    for (const auto& g : plan.groups) {
        // Groups can share a backend, so handles are compared by backend pointer: groups on
        // backends X, Y, X give the two handles X, Y.
        const bool seen = std::any_of(handles.begin(), handles.end(), [&](const auto& h) { return h.backend == g.handle.backend; });
        if (!seen) handles.push_back(g.handle);
    }
    // Device id and provider come from the first group alone; a plan without groups leaves both at
    // their defaults.
    if (!plan.groups.empty()) {
        identity.stable_device_id = plan.groups.front().backend_identity;
        identity.provider = plan.groups.front().provider;
    }
    return std::make_shared<const BackendTerminalOutcome>(build_backend_terminal_outcome(
        std::move(identity), collect_backend_terminal_evidence(handles, 0), stage, status, mutation, proof));
}

// A poisoning outcome leaves the bytes unreclaimable; the rest of the transaction is dropped.
void settle_outcome(ExecutionMemoryReservation& reservation, const BackendTerminalOutcome& outcome) {
    // With an outcome that does not poison, the reservation is left untouched here and ends in the
    // usual way when its holder is dropped.
    if (terminal_outcome_poisons_runner(outcome)) reservation.release_after_failure();
}

}  // namespace

// Duplicates go before sorting, so several claims on one domain leave one entry. The fixed order
// makes the result independent of the order of the claims.
std::vector<MemoryDomain> terminal_resource_domains(const AdmissionPlan& plan) {
    std::vector<MemoryDomain> domains;
    for (const auto& c : plan.domain_claims) {
        if (std::find(domains.begin(), domains.end(), c.domain) == domains.end()) domains.push_back(c.domain);
    }
    // System memory first, then device keys byte by byte, then heap index.
    std::sort(domains.begin(), domains.end(), [](const MemoryDomain& a, const MemoryDomain& b) {
        // When exactly one side is system memory, that side sorts first. Device key and heap index
        // decide only between domains of the same sort, so heap 0 of a device precedes its heap 1.
        if (a.is_system_memory() != b.is_system_memory()) return a.is_system_memory();
        if (a.physical_device().text() != b.physical_device().text()) return a.physical_device().text() < b.physical_device().text();
        return a.heap_index() < b.heap_index();
    });
    return domains;
}

// ---- owners and leased buffers ----

void NativeAllocationOwner::settle_to_current_job() const {
    execution::settle_memory_lease(lease, execution::current_job_token());
}

NativeAllocationOwner::NativeAllocationOwner(ExecutionMemoryReservation reservation, AdmissionPlan plan)
    : reservation(std::move(reservation)), plan(std::move(plan)) {}
// Out of line: inlined into every holder, the attachment list's destructor trips GCC's
// may-be-uninitialized analysis.
NativeAllocationOwner::NativeAllocationOwner(NativeAllocationOwner&&) noexcept = default;
NativeAllocationOwner& NativeAllocationOwner::operator=(NativeAllocationOwner&&) noexcept = default;
NativeAllocationOwner::~NativeAllocationOwner() = default;

// Takes over the reservation and plan before looking at the ledger, so each early return still
// hands back an owner that holds the bytes, only without a lease.
NativeAllocationOwner new_allocation_owner(AdmittedNativeTransaction admitted, std::string_view resource_id) {
    NativeAllocationOwner owner(std::move(admitted.reservation), std::move(admitted.plan));
    auto handle = execution::recording_ledger_handle(execution::current_lease_ledger_handle());
    // An owner without allocations is not bound.
    if (!handle || owner.plan.groups.empty()) return owner;
    // The resource is tied to the lane of the first group's provider, which is why the check for
    // an empty group list has to come before this call.
    auto identity = native_memory_owner_resource_identity(
        *handle, resource_id, execution::lane_device_identity(owner.plan.groups.front().provider, true));
    if (!identity) return owner;
    // The lease must be registered before the domain rows, because the rows are attachments of it.
    owner.lease = execution::register_memory_lease(*handle, std::move(*identity), execution::current_job_token());
    attach_owner_domain_rows(owner, *handle);
    return owner;
}

// Returns an inactive lease when nothing is recorded or when the device or component label cannot
// be hashed. Labels enter the identity as hashes made through the ledger handle, not as plain
// text.
execution::MemoryLease new_backend_owner_lease(std::string_view stable_id, uint8_t provider, uint8_t lane_backend) {
    auto handle = execution::recording_ledger_handle(execution::current_lease_ledger_handle());
    if (!handle) return {};
    auto device = execution::hash_receipt_label(handle, "lane-device", stable_id);
    auto component = execution::hash_receipt_label(handle, "component", "ggml-backend-cache");
    if (!device || !component) return {};
    execution::ResourceIdentity identity;
    identity.source = execution::hash_receipt_label(handle, "source", "thread-affine-backend");
    identity.component = *component;
    // A lane without a placement of its own is recorded as a full-device lane, so the record
    // always carries a concrete placement.
    const uint8_t placement = execution::current_lane_placement();
    identity.lane_device = execution::DeviceLaneRecord{
        placement == execution::kNoLanePlacement ? static_cast<uint8_t>(execution::LanePlacement::FullDevice) : placement,
        lane_backend, provider, *device};
    return execution::register_memory_lease(*handle, identity, execution::current_job_token());
}

}  // namespace vestral::memory_admission

namespace vestral::ggml_runtime {

// Defined in this source file so that users of the handle can work with an incomplete type and
// need not know the lease ledger.
struct BackendOwnerLease {
    execution::MemoryLease lease;
};

// The delete has to stand where the struct is complete; otherwise the lease's destructor would not
// run.
void BackendOwnerLeaseDrop::operator()(BackendOwnerLease* lease) const { delete lease; }

// The handle is non-null even when no lease was recorded; it then wraps an inactive lease.
BackendOwnerLeaseHandle new_backend_owner_lease_handle(std::string_view stable_id, uint8_t provider, uint8_t lane_backend) {
    return BackendOwnerLeaseHandle(new BackendOwnerLease{memory_admission::new_backend_owner_lease(stable_id, provider, lane_backend)});
}

}  // namespace vestral::ggml_runtime

namespace vestral::memory_admission {

// ---- errors ----

GgmlCpuGraphError allocation_transaction_failure(const char* stage, const AllocationFailure& failure, bool record) {
    // The most specific error wins. The allocation step's own graph error is returned as it is and
    // not noted here, whatever record says; a failed post-allocation observation is converted from
    // its typed form; other failures have only their text left.
    if (failure.commit_error) return *failure.commit_error;
    if (failure.stats_error) return note_admission_failure(stage, *failure.stats_error, record);
    return admission_stage_error(stage, failure.error.to_string(), record);
}

GgmlCpuGraphError admission_stage_error(const char* stage, std::string message, bool record) {
    // The note has to come first, because the message is moved into the returned error on the next
    // line.
    if (record) ggml_runtime::note_stage_failure(message, stage, 0);
    return graph_error::physical_memory_admission(stage, std::move(message));
}

// Notes the failure unconditionally, unlike the converters that take a record flag.
GgmlCpuGraphError backend_allocation_failure(std::string name) {
    ggml_runtime::note_stage_failure(fmt::format("backend={}", name), "backend-buffer/allocate", 0);
    return graph_error::compute_buffer_allocation_failed(std::move(name));
}

GgmlCpuGraphError backend_without_device() {
    ggml_runtime::note_stage_failure("live backend handle no longer resolves to a device", "backend-device", 0);
    return graph_error::simple(ggml_runtime::GraphErrorKind::BackendHasNoDevice);
}

// ---- the allocation transaction ----

uint64_t observed_growth(const DomainObservation& baseline, const DomainObservation& fresh) {
    // The subtraction is unsigned, so a fall must give 0 instead of wrapping round to a huge
    // growth.
    const auto rise = [](uint64_t from, uint64_t to) { return to > from ? to - from : 0; };
    // The three figures are different views of the same memory, so the largest is taken and they
    // are not added up. Device use 100 to 130, available 900 to 850 and backend-owned 20 to 40
    // give rises of 30, 50 and 20, so the growth is 50. For available bytes the arguments are
    // swapped because growth shows there as a fall.
    return std::max({rise(baseline.device_used_bytes, fresh.device_used_bytes), rise(fresh.available_bytes, baseline.available_bytes),
                     rise(baseline.backend_owned_bytes, fresh.backend_owned_bytes)});
}

// Stops at the first missing domain or the first error from the visitor, so claims visited before
// it have already had their effect on the visitor's state.
std::expected<void, NativeMemoryAdmissionError> for_each_claimed_growth(const AdmissionPlan& plan, const DomainObservations& fresh,
                                                                        const ClaimedGrowthVisitor& visit) {
    for (const auto& claim : plan.domain_claims) {
        auto b = plan.observations.find(claim.domain);
        auto a = fresh.find(claim.domain);
        if (b == plan.observations.end() || a == fresh.end()) {
            // The group id stays empty because this message names the domain instead.
            NativeMemoryAdmissionError e = group_error(NativeMemoryAdmissionError::Kind::PostAllocationDomainMissing, {});
            e.domain = claim.domain;
            return std::unexpected(std::move(e));
        }
        if (auto visited = visit(claim, a->second, observed_growth(b->second, a->second)); !visited) return visited;
    }
    return {};
}

// Reads fresh statistics now, so it must be called after the allocation whose growth it is to
// measure.
std::expected<std::vector<DomainMemoryObservation>, NativeMemoryAdmissionError> private_reconciliation_delta(
    const AdmissionPlan& plan) {
    auto after = observe_post_allocation(plan.groups);
    if (!after) return std::unexpected(after.error());
    std::vector<DomainMemoryObservation> out;
    auto walked = for_each_claimed_growth(plan, *after, [&](const DomainClaim& claim, const DomainObservation& a, uint64_t delta)
                                              -> std::expected<void, NativeMemoryAdmissionError> {
        // Growth carried over from an earlier baseline is added to the growth since the present
        // one. A sum that overflows ends the reconciliation with an error.
        if (auto carried = plan.carried_growth.find(claim.domain); carried != plan.carried_growth.end()) {
            auto sum = checked_add(delta, carried->second);
            if (!sum) return std::unexpected(overflow_error("private reconciliation delta sum"));
            delta = *sum;
        }
        // The figures never drop below what was claimed, and peak never drops below retained. With
        // a claim of retained 64 and peak 70, growth 50 and carried growth 30, delta is 80, so
        // both retained and peak become 80.
        const uint64_t retained = std::max(claim.retained, delta);
        out.push_back({claim.domain, a.available_bytes, a.budget_or_total_bytes, a.confidence, std::max(claim.peak, retained), retained});
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

// Runs before any memory is touched, so its failures carry no outcome. Ownership is checked first;
// a plan mixing both ownerships therefore fails with that error and not with the group count.
std::optional<AllocationFailure> check_standalone_engine_owned(const AdmissionPlan& plan) {
    auto ownership = plan_request_ownership(plan);
    if (!ownership) return AllocationFailure{{.kind = A::Transaction, .cause = ownership.error().to_string()}, {}, {}};
    using T = NativeMemoryTransactionError::Kind;
    if (*ownership == RequestOwnership::BackendPrivate) {
        const NativeMemoryTransactionError e{T::OwnershipMismatch, 0, RequestOwnership::EngineOwned, RequestOwnership::BackendPrivate};
        return AllocationFailure{{.kind = A::Transaction, .cause = e.to_string()}, {}, {}};
    }
    // Later steps take the first group as the whole transaction, for instance for the resource id,
    // and rely on there being exactly one.
    if (plan.groups.size() != 1) {
        const NativeMemoryTransactionError e{T::StandaloneOwnerSpansGroups, plan.groups.size()};
        return AllocationFailure{{.kind = A::Transaction, .cause = e.to_string()}, {}, {}};
    }
    return std::nullopt;
}

// The backend's statistics moved past the quote's generation on a device still in service:
// another thread trimmed or grew its memory since, so the token is refused for that alone. A
// quarantined or lost device keeps the refusal and its outcome.
bool quote_went_stale(const BackendQuoteGroup& g) {
    auto stats = query_backend_memory_stats(g.handle, ReceiptLifecycle::AdmissionQuote);
    // Without readable statistics staleness cannot be shown, so the original refusal stands.
    if (!stats) return false;
    const bool in_service = std::all_of(stats->begin(), stats->end(), [](const NativeMemoryStats& s) {
        return s.device_health == GGML_DEVICE_HEALTH_HEALTHY || s.device_health == GGML_DEVICE_HEALTH_DEGRADED;
    });
    // One entry with a different generation is enough, but a single entry out of service rules
    // staleness out. An empty list also gives false.
    return in_service && std::any_of(stats->begin(), stats->end(),
                                     [&](const NativeMemoryStats& s) { return s.stats_generation != g.quote_token.quote_generation; });
}

// The plan quoted and admitted again in place of the stale one, whose booking ends first so
// that it does not count against its own successor.
std::expected<void, NativeMemoryAdmissionError> admit_again(AdmittedNativeTransaction& admitted,
                                                           const std::shared_ptr<ExecutionMemoryLedger>& broker) {
    // The old plan stays in place until the new admission succeeds. After a failure the caller is
    // left with that plan and a reservation that has already been dropped.
    admitted.reservation.drop();
    auto plan = requote_admission_plan(admitted.plan);
    if (!plan) return std::unexpected(plan.error());
    auto fresh = admit_native_owner(std::move(*plan), broker, execution::current_execution_cohort());
    if (!fresh) return std::unexpected(fresh.error());
    admitted = std::move(*fresh);
    return {};
}

// Each pass checks the tokens of all groups and stops at the first refusal. A retry starts again
// from the first group, because the new admission brings new tokens for the whole plan. On success
// admitted may hold a different plan and reservation from the ones passed in, so callers must not
// keep references into the old plan.
std::optional<AllocationFailure> validate_quote_tokens(AdmittedNativeTransaction& admitted,
                                                       const std::function<ReleaseProof(bool)>& release) {
    for (int retries = 0;;) {
        std::optional<BackendMemoryAbiError> refused;
        // Points into admitted.plan, so it is invalid once admit_again has replaced the plan; the
        // next pass starts with a fresh null pointer.
        const BackendQuoteGroup* refused_group = nullptr;
        for (const auto& g : admitted.plan.groups) {
            auto reserved = reserve_private_backend_memory(g.handle, g.requests, g.quote_token);
            if (reserved) continue;
            refused = reserved.error();
            refused_group = &g;
            break;
        }
        if (!refused) return std::nullopt;
        // This kind of refusal is treated as a call that may have changed backend state. It is not
        // retried, and the outcome records the possible change.
        const bool mutated = refused->kind == BackendMemoryAbiErrorKind::UnstableReservePrivateCount;
        auto broker = execution::current_memory_broker();
        // With a limit of 3 there are at most four passes: refusals one to three can each lead to
        // a new quote, and a fourth finds retries at 3 and is reported. A retry also needs a
        // broker to book with.
        if (!mutated && broker && retries < kStaleQuoteRetries && quote_went_stale(*refused_group)) {
            ++retries;
            if (auto again = admit_again(admitted, broker); !again) {
                // The stale booking has ended and no new one was made: only what the caller holds is left.
                (void)release(false);
                return AllocationFailure{{.kind = A::QuoteTokenValidationFailed, .cause = again.error().to_string()}, {}, {}};
            }
            continue;
        }
        // Only OperationFailed supplies a native status; other kinds use the largest int32 value,
        // which marks that there was none.
        const int32_t status = refused->kind == BackendMemoryAbiErrorKind::OperationFailed ? refused->status
                                                                                            : std::numeric_limits<int32_t>::max();
        // The release callback runs while the arguments are evaluated, so the caller's holdings
        // are given up before the reservation is settled below.
        auto outcome = outcome_of(admitted.plan, TerminalStage::BackendPrivateReserve, status,
                                  mutated ? MutationProof::MayHaveMutated : MutationProof::ProvenUnchanged, release(mutated));
        settle_outcome(admitted.reservation, *outcome);
        return AllocationFailure{{.kind = A::QuoteTokenValidationFailed, .group_id = refused_group->group_id, .outcome = outcome,
                                  .cause = refused->to_string()},
                                 {},
                                 {}};
    }
}

// The caller supplies both proofs, since only it knows what the failed step may have left behind.
// The reservation is settled here, so the caller just returns the result.
AllocationFailure commit_step_failure(AdmittedNativeTransaction& admitted, ggml_runtime::GgmlCpuGraphError error,
                                      int32_t status, MutationProof mutation, ReleaseProof proof) {
    auto outcome = outcome_of(admitted.plan, TerminalStage::EngineOwnedCommit, status, mutation, proof);
    settle_outcome(admitted.reservation, *outcome);
    // The text is taken before the error itself is moved into the result, which carries both.
    std::string cause = error.to_string();
    return {{.kind = A::CommitFailed, .outcome = outcome, .cause = std::move(cause)}, std::move(error), {}};
}

std::optional<AllocationFailure> settle_admitted_reservation(AdmittedNativeTransaction& admitted,
                                                             const std::function<ReleaseProof()>& release) {
    const auto& children = admitted.reservation.children();
    // One provisional child sends the whole reservation through reconciliation, because an
    // estimate has to be replaced by observed figures and a plain commit would keep it.
    const bool provisional = std::any_of(children.begin(), children.end(), [](const auto& c) { return c.provisional; });
    std::optional<NativeMemoryAdmissionError> delta_error;
    // Starts out as success, so a reservation without children passes with nothing to commit.
    std::expected<void, ExecutionMemoryError> settled;
    if (provisional) {
        auto delta = private_reconciliation_delta(admitted.plan);
        if (delta) {
            settled = admitted.reservation.reconcile(*delta);
        } else {
            delta_error = delta.error();
        }
    } else if (!children.empty()) {
        settled = admitted.reservation.commit();
    }
    // Both must be checked: when the observation failed, reconcile never ran and settled still
    // reads as success.
    if (!delta_error && settled) return std::nullopt;
    // At this point the allocation exists, so it is recorded as a possible change, and release
    // frees it to obtain the proof for the outcome.
    auto outcome = outcome_of(admitted.plan, TerminalStage::EngineOwnedReconcile, GGML_STATUS_FAILED, MutationProof::MayHaveMutated,
                              release());
    settle_outcome(admitted.reservation, *outcome);
    if (delta_error) {
        return AllocationFailure{{.kind = A::PostAllocationStatsFailed, .outcome = outcome, .cause = delta_error->to_string()}, {}, delta_error};
    }
    return AllocationFailure{{.kind = A::BrokerCommitFailed, .outcome = outcome, .cause = settled.error().to_string()}, {}, {}};
}

// Zero is the only status that proves the bytes were returned.
ReleaseProof release_proof_of_free(int32_t free_status) {
    return free_status == 0 ? ReleaseProof::Proven : ReleaseProof::Unproven;
}

// Takes the admission by value, so on each failure path the reservation ends with this call. The
// order is fixed: shape check, token validation, allocation, settling, and only then an owner.
std::expected<LeasedBuffer, AllocationFailure> run_allocation_transaction(AdmittedNativeTransaction admitted,
                                                                              const AllocationStep& allocate,
                                                                              std::optional<int32_t> usage) {
    if (auto f = check_standalone_engine_owned(admitted.plan)) return std::unexpected(std::move(*f));
    // Nothing is held yet, so there is nothing to free. Only a refusal that may have changed the
    // backend leaves the release unproven.
    auto unallocated = [](bool mutated) { return mutated ? ReleaseProof::Unproven : ReleaseProof::NotRequired; };
    if (auto f = validate_quote_tokens(admitted, unallocated)) return std::unexpected(std::move(*f));
    auto buffer = allocate();
    if (!buffer) {
        return std::unexpected(commit_step_failure(admitted, buffer.error(), GGML_STATUS_ALLOC_FAILED, MutationProof::MayHaveMutated,
                                                   ReleaseProof::Unproven));
    }
    if (usage) ggml_backend_buffer_set_usage(*buffer, static_cast<ggml_backend_buffer_usage>(*usage));
    ggml_backend_buffer_t raw = *buffer;
    // The buffer is still a raw pointer here, and the callback is what frees it if settling fails.
    // On success the callback is never called and the pointer passes to LeasedBuffer.
    if (auto f = settle_admitted_reservation(admitted, [raw] { return release_proof_of_free(ggml_backend_buffer_free_status(raw)); })) {
        return std::unexpected(std::move(*f));
    }
    // Has to be a copy made before the move, because the string lives in the plan that is moved
    // away on the next line.
    const std::string resource_id = admitted.plan.groups.front().default_semantics.resource_id;
    return LeasedBuffer(new_allocation_owner(std::move(admitted), resource_id), raw);
}

// ---- identity and admission ----

namespace {

// Builds the key from the provider label and the device id, falling back to the device name when
// the id is null or only whitespace. An id of " 0000:01:00.0 " therefore gives
// "{provider}:0000:01:00.0" before normalization.
std::expected<std::string, GgmlCpuGraphError> device_identity(ggml_backend_dev_t device) {
    ggml_backend_dev_props props;
    // Clearing the struct lets a field the backend leaves unset read as null, which the fallbacks
    // below test for.
    std::memset(&props, 0, sizeof(props));
    ggml_backend_dev_get_props(device, &props);
    const char* name = props.name != nullptr ? props.name : ggml_backend_dev_name(device);
    const std::string provider = ggml_runtime::backend_provider_label(ggml_runtime::parse_backend_provider(name ? name : ""));
    std::string_view id = props.device_id != nullptr ? trim_unicode_whitespace(props.device_id) : std::string_view{};
    std::string key = fmt::format("{}:{}", provider, id.empty() ? std::string_view(name ? name : "<unknown>") : id);
    auto normalized = normalize_physical_device_key(std::move(key));
    if (!normalized) return std::unexpected(graph_error::physical_memory_admission("backend-identity", normalized.error().to_string()));
    return normalized->text();
}

}  // namespace

std::expected<std::string, GgmlCpuGraphError> backend_device_identity(ggml_backend_t backend) {
    ggml_backend_dev_t device = ggml_backend_get_device(backend);
    if (device == nullptr) return std::unexpected(backend_without_device());
    // The CPU device's name and id never change, and reading its properties reads the host's
    // memory files, at every graph's admission: its identity is worked out once.
    static const ggml_backend_dev_t cpu = ggml_backend_reg_dev_get(ggml_backend_cpu_reg(), 0);
    if (device == cpu) {
        // Initialized once even when several threads arrive together, and it keeps the whole
        // result, error or key.
        static const auto identity = device_identity(cpu);
        return identity;
    }
    return device_identity(device);
}

// Each step reports under its own stage label, so a failure shows how far admission got; planning
// and booking share the reserve label. No buffer is allocated here: the result is a booking that a
// later transaction must turn into one or drop.
std::expected<AdmittedNativeTransaction, GgmlCpuGraphError> admit_backend_requests(
    const AdmissionStages& stages, ggml_backend_t backend, std::vector<NativeMemoryRequest> requests,
    std::map<uint64_t, RequestSemantics> semantics, RequestSemantics default_semantics, bool record) {
    auto broker = execution::current_memory_broker();
    if (!broker) return std::unexpected(admission_stage_error(stages.broker, kBrokerMissing, record));
    auto handle = resolve_backend_memory_api(backend);
    if (!handle) return std::unexpected(note_admission_failure(stages.describe, abi_error(handle.error()), record));
    auto identity = backend_device_identity(backend);
    // This is already a graph error with its own stage or kind, so it is passed on without another
    // conversion.
    if (!identity) return std::unexpected(identity.error());
    auto group = describe_backend_memory(stages.group, std::move(*identity), *handle, std::move(requests), std::move(semantics),
                                         std::move(default_semantics));
    if (!group) return std::unexpected(note_admission_failure(stages.quote, group.error(), record));
    std::vector<BackendQuoteGroup> groups;
    groups.push_back(std::move(*group));
    auto plan = admit_native_claims(std::move(groups));
    if (!plan) return std::unexpected(note_admission_failure(stages.reserve, plan.error(), record));
    auto admitted = admit_native_owner(std::move(*plan), broker, execution::current_execution_cohort());
    if (!admitted) return std::unexpected(note_admission_failure(stages.reserve, admitted.error(), record));
    return std::move(*admitted);
}

}  // namespace vestral::memory_admission
