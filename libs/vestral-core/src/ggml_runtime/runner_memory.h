#pragma once
// The narrow memory interface the graph layer allocates through: host admission of context bytes,
// the runner's step buffer, scheduler graph allocation and static context buffers. Every byte is
// quoted by the backend and admitted in the execution-memory ledger before it is allocated
// (memory_admission/runner_memory.cpp).
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ggml_runtime/graph_error.h"

// Memory admission's records that runners, graphs, schedulers and backends hold: declared here,
// defined, made and released by memory admission.
namespace vestral::memory_admission {
struct NativeAllocationOwner;
struct BackendPrivateLease;
struct DirectGallocrAllocation;
class LeasedBuffer;
using PrivateLeaseList = std::vector<std::shared_ptr<BackendPrivateLease>>;

// Releases each lease's reservation after failure (its bytes stay unreclaimable) and marks it.
void quarantine_private_leases(const PrivateLeaseList& leases);
// Ends a dropped graph's wait on its deferred leases. A lease no other holder than the backend's
// list still awaits is reconciled now: pending, it would keep its domains' exclusive gate from
// every other job until some later compute on the backend.
void settle_abandoned_private_leases(PrivateLeaseList& leases);
ggml_runtime::GgmlCpuGraphError backend_without_device();
}  // namespace vestral::memory_admission

namespace vestral::ggml_runtime {

struct DirectGallocrDrop {
    void operator()(memory_admission::DirectGallocrAllocation* allocation) const;
};
using DirectGallocrHandle = std::unique_ptr<memory_admission::DirectGallocrAllocation, DirectGallocrDrop>;

// The lease a cached accelerator backend is registered under in the lease ledger.
struct BackendOwnerLease;
struct BackendOwnerLeaseDrop {
    void operator()(BackendOwnerLease* lease) const;
};
using BackendOwnerLeaseHandle = std::unique_ptr<BackendOwnerLease, BackendOwnerLeaseDrop>;
// The owner lease of a thread-affine backend on the device named `stable_id`, when the scope
// records leases (an inactive lease otherwise). `lane_backend` is 1 for Metal, 2 for other GPUs.
BackendOwnerLeaseHandle new_backend_owner_lease_handle(std::string_view stable_id, uint8_t provider, uint8_t lane_backend);

class RunnerGraph;

// An admitted amount of host memory; dropping it releases the admission.
class HostAdmission {
public:
    virtual ~HostAdmission() = default;
};

struct HostAdmissionFailure {
    std::string stage;
    std::string message;
};

std::expected<std::unique_ptr<HostAdmission>, HostAdmissionFailure> admit_host_state(const char* label,
                                                                                    uint64_t bytes);

// The runner's pooled step buffers. A runner graph holds one while it lives (its context's tensors
// are placed in it) and gives it back to the pool when dropped.
class StepBufferPool;
class StepBufferLease {
public:
    virtual ~StepBufferLease() = default;
    virtual uint64_t bytes() const = 0;
};
std::shared_ptr<StepBufferPool> new_step_buffer_pool(ggml_backend_t backend);
// Frees the idle pooled buffers now (runner teardown); the pool stays usable.
void free_step_buffer(StepBufferPool& pool);
// Bytes of the buffer the pool keeps for the next graph (0 when none is idle).
uint64_t idle_step_buffer_bytes(const StepBufferPool& pool);

// First call for a graph: places every tensor of its context in the step buffer and sets the
// allocation-started flag. Later calls check that the graph's storage is still in place.
std::expected<void, GgmlCpuGraphError> allocate_step_buffer_tensors(RunnerGraph& graph);

// Allocates a graph through the runner's backend scheduler and records the graph as its owner.
std::expected<void, GgmlCpuGraphError> allocate_graph_with_scheduler(RunnerGraph& graph, ggml_cgraph* cgraph);

// Allocates a graph with one admitted graph allocator on the graph's backend; later calls only
// hand its lease to the current job.
std::expected<void, GgmlCpuGraphError> allocate_graph_direct_gallocr(RunnerGraph& graph, ggml_cgraph* cgraph);

// Bytes of the graph's placed storage: its step buffer, its direct allocator's working set and the
// scheduler's buffers while this graph owns their allocation (0 before allocation).
uint64_t graph_working_bytes(const RunnerGraph& graph);

// Admits the private working set an accelerator backend keeps while it computes the graph without
// a scheduler, once per backend; later graphs on the backend share the lease.
std::expected<void, GgmlCpuGraphError> admit_direct_graph_private(RunnerGraph& graph, ggml_cgraph* cgraph);
// After a compute that returned `status`: reconciles the scheduler's pending private leases and
// the graph's deferred ones. A failure
// after a good compute poisons the graph; after a failed compute the compute's error stands.
std::expected<void, GgmlCpuGraphError> reconcile_deferred_private_leases(RunnerGraph& graph, int32_t status);
// Poisons the graph session and its scheduler after memory was left in an unproven state.
void poison_graph_runner(RunnerGraph& graph);

// Backend storage for every tensor of a context that has neither data nor a view source.
using ContextBufferAllocation = memory_admission::LeasedBuffer;
struct ContextBufferDescriptor {
    const char* label;  // the resource id of the buffer
    uint8_t lifetime;
    uint8_t live_phases;
};
std::expected<std::unique_ptr<ContextBufferAllocation>, GgmlCpuGraphError> measure_context_buffer(
    ggml_context* context, ggml_backend_t backend, int32_t buffer_usage, ContextBufferDescriptor descriptor);

}  // namespace vestral::ggml_runtime
