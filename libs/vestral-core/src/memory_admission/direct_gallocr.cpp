/*
 * Gives a graph its compute memory through a single ggml graph allocator, under memory admission.
 * The graph is measured first, each measured chunk becomes a request, and only after admission is
 * the allocator committed, bound to the graph and wrapped in a lease. Commit relies on the
 * measurement held by that same allocator, so one allocator must go through all the steps. A
 * finished allocation stays with the graph, and later calls reuse it. After the handover to
 * finish_direct_gallocr, failures there free the allocator, and from quote validation on the
 * result of that free feeds the release proof.
 */
#include "memory_admission/direct_gallocr.h"

#include <fmt/format.h>
#include <ggml-ext.h>

#include <map>
#include <memory>
#include <vector>

#include "common/assert.h"
#include "common/checked_math.h"
#include "ggml_runtime/cpu_graph.h"
#include "memory_admission/execution_scope_reads.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::memory_admission {

namespace {

using ggml_runtime::GgmlCpuGraphError;

constexpr const char* kCommitStage = "direct-gallocr/commit";

ReleaseProof free_allocator(ggml_gallocr_t allocator) { return release_proof_of_free(ggml_gallocr_free_status(allocator)); }

}  // namespace

GallocrCommitFlags gallocr_commit_flags(uint32_t flags) {
    // Any set bit counts as a possible mutation, and a value of 4 or more is uncertain whichever
    // bits it holds. So 0 gives false and false, and 4 gives true and true.
    return {flags != 0, (flags & GGML_GALLOCR_COMMIT_UNCERTAIN) != 0 || flags >= 4};
}

std::expected<void, GallocrCommitFailure> commit_direct_gallocr(ggml_gallocr_t allocator, ggml_cgraph* graph) {
    uint32_t flags = 0;
    if (const int32_t status = ggml_gallocr_measure_commit_v2(allocator, &flags); status != 0) {
        auto error = admission_stage_error(
            kCommitStage, fmt::format("ggml_gallocr_measure_commit_v2 failed with status {} flags=0x{:x}", status, flags), true);
        return std::unexpected(GallocrCommitFailure{std::move(error), status, gallocr_commit_flags(flags)});
    }
    if (const int32_t status = ggml_gallocr_alloc_graph_v2(allocator, graph); status != 0) {
        auto error = admission_stage_error("direct-gallocr/bind", fmt::format("ggml_gallocr_alloc_graph_v2 failed with status {}", status), true);
        // The commit above has already succeeded, so the mutation is certain and no flags are
        // needed. The outcome is not uncertain, which lets the caller keep the proof that its free
        // returns.
        return std::unexpected(GallocrCommitFailure{std::move(error), status, {true, false}});
    }
    return {};
}

// Takes over the raw allocator: each failure path must free it exactly once, and on success
// LeasedGallocr receives it.
std::expected<DirectGallocrAllocation, AllocationFailure> finish_direct_gallocr(AdmittedNativeTransaction transaction,
                                                                                ggml_gallocr_t allocator, ggml_cgraph* graph) {
    if (auto f = check_standalone_engine_owned(transaction.plan)) {
        free_allocator(allocator);
        return std::unexpected(std::move(*f));
    }
    // The callback ignores its argument, so the allocator is freed whichever value the validation
    // passes.
    if (auto f = validate_quote_tokens(transaction, [&](bool) { return free_allocator(allocator); })) {
        return std::unexpected(std::move(*f));
    }
    if (auto committed = commit_direct_gallocr(allocator, graph); !committed) {
        const auto& c = committed.error();
        ReleaseProof proof = free_allocator(allocator);
        // The free still runs, but its result cannot vouch for a commit whose outcome is unknown,
        // so even a proven release is downgraded.
        if (c.flags.outcome_uncertain) proof = ReleaseProof::Unproven;
        return std::unexpected(commit_step_failure(transaction, c.error, c.status,
                                                   c.flags.may_have_mutated ? MutationProof::MayHaveMutated : MutationProof::ProvenUnchanged,
                                                   proof));
    }
    // By now the memory is committed and bound, so a failure to settle has to give it back through
    // the callback.
    if (auto f = settle_admitted_reservation(transaction, [&] { return free_allocator(allocator); })) {
        return std::unexpected(std::move(*f));
    }
    // The byte sum and the resource id are taken out before the transaction is moved into the
    // owner, since its plan must not be read afterwards. Both read the first group, so the plan
    // must have one.
    uint64_t measured = 0;
    for (const auto& r : transaction.plan.groups.front().requests) measured += r.requested_bytes;  // summed without overflow before
    const std::string resource_id = transaction.plan.groups.front().default_semantics.resource_id;
    return DirectGallocrAllocation{LeasedGallocr(new_allocation_owner(std::move(transaction), resource_id), allocator),
                                   measured};
}

GgmlCpuGraphError reconcile_direct_gallocr(const AllocationFailure& failure) {
    // A failure that carries a stats error is reported under the reconcile stage, and any other
    // under the commit stage, even one that arose in the checks before the commit.
    return allocation_transaction_failure(failure.stats_error ? "direct-gallocr/reconcile" : kCommitStage, failure, true);
}

}  // namespace vestral::memory_admission

namespace vestral::ggml_runtime {

// Defined where DirectGallocrAllocation is a complete type, which delete needs to run its
// destructor.
void DirectGallocrDrop::operator()(memory_admission::DirectGallocrAllocation* allocation) const { delete allocation; }

namespace {

using memory_admission::admission_stage_error;

struct AllocatorFree {
    void operator()(ggml_gallocr_t a) const { ggml_gallocr_free_status(a); }  // a failed attempt: its status is moot
};
using OwnedAllocator = std::unique_ptr<ggml_gallocr, AllocatorFree>;

}  // namespace

std::expected<void, GgmlCpuGraphError> allocate_graph_direct_gallocr(RunnerGraph& graph, ggml_cgraph* cgraph) {
    // Both poison checks come before the reuse branch, so a poisoned graph is refused even when it
    // already holds an allocation.
    if (graph.scheduler_poisoned()) return std::unexpected(graph_error::simple(GraphErrorKind::SchedulerPoisoned));
    if (graph.poisoned) return std::unexpected(graph_error::simple(GraphErrorKind::SessionPoisoned));
    if (graph.direct_gallocr) {
        // One allocation serves the graph for its life; a later job only takes over its lease.
        const auto& owner = graph.direct_gallocr->allocator.owner();
        VESTRAL_ASSERT(owner.has_value(), "native memory allocation lease is present until Drop");
        owner->settle_to_current_job();
        return {};
    }
    ggml_backend_t backend = graph.backend->get();
    if (ggml_backend_get_device(backend) == nullptr) return std::unexpected(memory_admission::backend_without_device());
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend);
    if (buft == nullptr) return std::unexpected(admission_stage_error("direct-gallocr/describe", "backend returned no default buffer type", true));
    // Holds the allocator through measuring and admission, so each early return below frees it.
    OwnedAllocator allocator(ggml_gallocr_new(buft));
    if (!allocator) return std::unexpected(admission_stage_error("direct-gallocr/create", "ggml_gallocr_new returned null", true));
    // The chunk count and chunk sizes read below come from this measurement, so it has to succeed
    // first.
    if (!ggml_gallocr_measure_n_v1(allocator.get(), cgraph, nullptr, nullptr)) {
        return std::unexpected(admission_stage_error("direct-gallocr/measure", "ggml_gallocr_measure_n_v1 failed", true));
    }
    const uint32_t count = ggml_gallocr_measure_get_chunk_count_v1(allocator.get());
    std::vector<memory_admission::NativeMemoryRequest> requests;
    requests.reserve(count);
    std::map<uint64_t, memory_admission::RequestSemantics> semantics;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        ggml_backend_buffer_type_t chunk_buft = nullptr;
        uint64_t bytes = 0, aux = 0;
        if (!ggml_gallocr_measure_get_chunk_v1(allocator.get(), i, &chunk_buft, &bytes, &aux)) {
            return std::unexpected(admission_stage_error("direct-gallocr/describe",
                                                         fmt::format("ggml_gallocr_measure_get_chunk_v1 failed for chunk {}", i), true));
        }
        if (chunk_buft == nullptr) {
            return std::unexpected(admission_stage_error("direct-gallocr/describe", fmt::format("chunk {} returned a null buffer type", i), true));
        }
        // The total is kept only for this check: finish_direct_gallocr adds up the request sizes
        // unchecked and depends on it. Two chunks of 2^63 bytes, for example, are refused here.
        auto sum = checked_add(total, bytes);
        if (!sum) return std::unexpected(admission_stage_error("direct-gallocr/describe", "graph allocation byte count overflowed u64", true));
        total = *sum;
        memory_admission::NativeMemoryRequest r = memory_admission::new_native_memory_request();
        r.request_kind = GGML_MEMORY_REQUEST_BUFFER;
        r.buffer_usage = GGML_BACKEND_BUFFER_USAGE_COMPUTE;
        // Ids start at 1 and are also the keys of the semantics map, so the two must stay in step:
        // chunk 0 gets id 1 and the label direct-graph-gallocr-chunk-0.
        r.request_id = i + 1;
        r.primary_backend = reinterpret_cast<uintptr_t>(backend);
        r.buffer_type = reinterpret_cast<uintptr_t>(chunk_buft);
        r.graph = reinterpret_cast<uintptr_t>(cgraph);
        r.requested_bytes = bytes;
        r.host_region_bytes = aux;
        requests.push_back(r);
        semantics[i + 1] = {fmt::format("direct-graph-gallocr-chunk-{}", i), 3, 0x3F};
    }
    auto admitted = memory_admission::admit_backend_requests(
        {"direct-gallocr", "direct-gallocr/broker", "direct-gallocr/describe", "direct-gallocr/quote", "direct-gallocr/reserve"}, backend, std::move(requests), std::move(semantics), {"direct-graph-gallocr", 3, 0x3F});
    if (!admitted) return std::unexpected(admitted.error());
    // release() hands ownership over for good: finish_direct_gallocr frees the allocator on
    // failure, so keeping it in the unique_ptr would free it twice.
    auto finished = memory_admission::finish_direct_gallocr(std::move(*admitted), allocator.release(), cgraph);
    if (!finished) return std::unexpected(memory_admission::reconcile_direct_gallocr(finished.error()));
    // The graph changes only after everything has succeeded. A failed attempt leaves
    // direct_gallocr empty, so a later call that passes the poison checks starts again with a new
    // allocator.
    graph.direct_gallocr = DirectGallocrHandle(new memory_admission::DirectGallocrAllocation(std::move(*finished)));
    graph.allocation_started = true;
    return {};
}

}  // namespace vestral::ggml_runtime
