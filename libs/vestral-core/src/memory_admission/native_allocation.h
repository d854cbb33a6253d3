#pragma once
// Engine-owned backend allocations after admission: the owner that holds an admitted reservation
// and its memory lease, the leased buffer that frees its backend buffer before the reservation
// ends, the one allocation transaction (validate the quote, allocate, commit or reconcile) and the
// conversion of admission failures into graph errors and stage-failure notes.
#include <ggml-backend.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "execution/memory_lease_ledger.h"
#include "ggml_runtime/graph_error.h"
#include "memory_admission/admission_transaction.h"
#include "memory_admission/terminal_evidence.h"

namespace vestral::memory_admission {

// An admitted reservation and the lease that records who holds it. Dropping it ends both.
struct NativeAllocationOwner {
    ExecutionMemoryReservation reservation;
    execution::MemoryLease lease;
    // Hands the lease to the job now running.
    void settle_to_current_job() const;
};

// A backend buffer with the owner of its bytes. Dropping it frees the buffer first; a free that
// does not complete (or was already issued) releases the reservation after failure.
class LeasedBuffer {
public:
    static constexpr uint8_t kLive = 0, kFreeIssued = 1, kNone = 2;
    LeasedBuffer(std::optional<NativeAllocationOwner> owner, ggml_backend_buffer_t buffer)
        : owner_(std::move(owner)), buffer_(buffer), release_state_(buffer != nullptr ? kLive : kNone) {}
    LeasedBuffer(LeasedBuffer&& other) noexcept;
    LeasedBuffer& operator=(LeasedBuffer&&) = delete;
    LeasedBuffer(const LeasedBuffer&) = delete;
    ~LeasedBuffer() { free_with_lease(); }

    ggml_backend_buffer_t buffer() const { return buffer_; }
    const std::optional<NativeAllocationOwner>& owner() const { return owner_; }
    // Frees the buffer once and ends the owner; safe to call again.
    void free_with_lease();

private:
    std::optional<NativeAllocationOwner> owner_;
    ggml_backend_buffer_t buffer_;
    uint8_t release_state_;
};

// A failed allocation transaction, with what its converter needs beyond the error's text.
struct AllocationFailure {
    NativeAllocationError error;
    std::optional<ggml_runtime::GgmlCpuGraphError> commit_error;  // the allocation step's own error
    std::optional<NativeMemoryAdmissionError> stats_error;         // the post-allocation observation's
};

// The allocation step: a buffer, or none with the graph error of the failure.
using AllocationStep = std::function<std::expected<ggml_backend_buffer_t, ggml_runtime::GgmlCpuGraphError>()>;

// Runs the transaction over an admitted plan; `usage` is set on the new buffer when given.
std::expected<LeasedBuffer, AllocationFailure> run_allocation_transaction(AdmittedNativeTransaction admitted,
                                                                              const AllocationStep& allocate,
                                                                              std::optional<int32_t> usage);

// The reconciliation figures of a provisional plan, one per domain claim.
std::expected<std::vector<DomainMemoryObservation>, NativeMemoryAdmissionError> private_reconciliation_delta(
    const AdmissionPlan& plan);

// The device key text every admission quotes under: "{provider}:{device id or name}".
std::expected<std::string, ggml_runtime::GgmlCpuGraphError> backend_device_identity(ggml_backend_t backend);

// Admits one group of requests for one backend under a stage label, recording every refusal.
std::expected<AdmittedNativeTransaction, ggml_runtime::GgmlCpuGraphError> admit_backend_requests(
    const char* stage, ggml_backend_t backend, std::vector<NativeMemoryRequest> requests,
    std::map<uint64_t, RequestSemantics> semantics, RequestSemantics default_semantics, bool record = true);

// A failed transaction as a graph error under the stage; notes it when `record` is set.
ggml_runtime::GgmlCpuGraphError allocation_transaction_failure(const char* stage, const AllocationFailure& failure,
                                                               bool record);
// "backend={}" at "backend-buffer/allocate", and the compute-buffer error with the name.
ggml_runtime::GgmlCpuGraphError backend_allocation_failure(std::string name);
ggml_runtime::GgmlCpuGraphError backend_without_device();

// Registers an owner lease for what the reservation holds, when the scope records leases.
NativeAllocationOwner new_allocation_owner(ExecutionMemoryReservation reservation, std::string_view resource_id);

inline constexpr const char* kBrokerMissing = "process-wide native execution memory broker is not installed";

}  // namespace vestral::memory_admission
