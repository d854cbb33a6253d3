#pragma once
// Engine-owned backend allocations after admission: the owner that holds an admitted reservation
// and its memory lease, the leased buffer that frees its backend buffer before the reservation
// ends, the one allocation transaction (validate the quote, allocate, commit or reconcile) and the
// conversion of admission failures into graph errors and stage-failure notes.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-ext.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ggml_runtime/graph_error.h"
#include "ggml_runtime/runner_memory.h"
#include "memory_admission/admission_transaction.h"
#include "memory_admission/memory_lease_ledger.h"
#include "memory_admission/terminal_evidence.h"

namespace vestral::memory_admission {

// The lease's attachment that carries one domain's memory-domain row.
struct DomainAttachment {
    std::optional<std::string> physical_device;
    uint32_t device_number = 0;
    execution::LeaseAttachment attachment;
};

// An admitted reservation, the plan it was admitted for, and the lease that records who holds it
// with a memory-domain row per domain. Dropping it ends them all.
struct NativeAllocationOwner {
    ExecutionMemoryReservation reservation;
    execution::MemoryLease lease;
    AdmissionPlan plan;
    std::vector<DomainAttachment> domain_attachments;
    NativeAllocationOwner(ExecutionMemoryReservation reservation, AdmissionPlan plan);
    NativeAllocationOwner(NativeAllocationOwner&&) noexcept;
    NativeAllocationOwner& operator=(NativeAllocationOwner&&) noexcept;
    ~NativeAllocationOwner();
    // Hands the lease to the job now running.
    void settle_to_current_job() const;
};

// A backend handle (a buffer or a graph allocator) with the owner of its bytes. Dropping it frees
// the handle first; a free that does not complete (or was already issued) releases the
// reservation after failure, so its bytes stay booked as unreclaimable.
template <class Handle, int32_t (*FreeStatus)(Handle)>
class LeasedHandle {
public:
    static constexpr uint8_t kLive = 0, kFreeIssued = 1, kNone = 2;
    LeasedHandle(std::optional<NativeAllocationOwner> owner, Handle handle)
        : owner_(std::move(owner)), handle_(handle), release_state_(handle != nullptr ? kLive : kNone) {}
    LeasedHandle(LeasedHandle&& other) noexcept
        : owner_(std::exchange(other.owner_, std::nullopt)),
          handle_(std::exchange(other.handle_, nullptr)),
          release_state_(std::exchange(other.release_state_, kNone)) {}
    LeasedHandle& operator=(LeasedHandle&&) = delete;
    LeasedHandle(const LeasedHandle&) = delete;
    ~LeasedHandle() { free_with_lease(); }

    Handle handle() const { return handle_; }
    const std::optional<NativeAllocationOwner>& owner() const { return owner_; }
    // Frees the handle once and ends the owner; safe to call again.
    void free_with_lease() {
        const uint8_t state = std::exchange(release_state_, kNone);
        if (state != kNone) {
            const bool failed = state == kFreeIssued || FreeStatus(handle_) != 0;
            if (failed && owner_) owner_->reservation.release_after_failure();
        }
        handle_ = nullptr;
        owner_.reset();
    }

private:
    std::optional<NativeAllocationOwner> owner_;
    Handle handle_;
    uint8_t release_state_;
};

class LeasedBuffer : public LeasedHandle<ggml_backend_buffer_t, &ggml_backend_buffer_free_status> {
public:
    using LeasedHandle::LeasedHandle;
    ggml_backend_buffer_t buffer() const { return handle(); }
};
using LeasedGallocr = LeasedHandle<ggml_gallocr_t, &ggml_gallocr_free_status>;

// Memory a backend keeps for itself while it computes graphs, admitted once per backend and shared
// by every runner on it. A lease whose quote is provisional is reconciled after the first compute.
// The owner's plan holds the quote groups and the statistics the reconciliation starts from.
struct BackendPrivateLease {
    std::optional<NativeAllocationOwner> owner;
    bool reconciled = false;
    bool quarantined = false;
};

// Neither reconciled nor quarantined, and still holding its reservation.
bool private_lease_pending(const BackendPrivateLease& lease);
// Hands a settled lease to the job now running.
void touch_private_lease(const BackendPrivateLease& lease);
// Releases the reservation after failure (its bytes stay unreclaimable) and marks the lease.
void quarantine_private_lease(BackendPrivateLease& lease);
// Commits the lease's reservation, or reconciles it with the growth observed since its quote when
// a claim was provisional; a failure quarantines the lease.
std::expected<void, BackendPrivateReservationError> reconcile_private_lease(BackendPrivateLease& lease);
// Observes the lease's domains now and makes that the baseline of its later reconciliation. With
// `apply`, the growth since the old baseline is carried into that reconciliation; without, growth
// since then belongs to someone else. A failure quarantines the lease.
std::expected<void, BackendPrivateReservationError> carry_deferred_private_reconciliation(BackendPrivateLease& lease, bool apply);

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

// The steps of an engine-owned allocation transaction, shared by its buffer and graph-allocator forms.
// The plan must be one group of engine-owned requests.
std::optional<AllocationFailure> check_standalone_engine_owned(const AdmissionPlan& plan);
// Validates each group's quote token; on failure `release(may_have_mutated)` frees what the caller
// holds and gives the outcome's release proof.
// Rounds of quoting again when the backend's memory moved on between quote and reservation; each
// new quote can race another thread again, so the rounds are few.
inline constexpr int kStaleQuoteRetries = 3;

// The backend's statistics moved past the quote's generation on a device still in service:
// another thread trimmed or grew its memory since, so the token is refused for that alone.
bool quote_went_stale(const BackendQuoteGroup& g);

// The plan quoted and admitted again in place of the stale one, whose booking ends first.
std::expected<void, NativeMemoryAdmissionError> admit_again(AdmittedNativeTransaction& admitted,
                                                           const std::shared_ptr<ExecutionMemoryLedger>& broker);

std::optional<AllocationFailure> validate_quote_tokens(AdmittedNativeTransaction& admitted,
                                                       const std::function<ReleaseProof(bool)>& release);
// The failure of the allocation step itself, with its outcome.
AllocationFailure commit_step_failure(AdmittedNativeTransaction& admitted, ggml_runtime::GgmlCpuGraphError error,
                                      int32_t status, MutationProof mutation, ReleaseProof proof);
// Commits the reservation, or reconciles it with the observed growth when a claim was provisional;
// on failure `release()` frees the allocation and gives the outcome's release proof.
std::optional<AllocationFailure> settle_admitted_reservation(AdmittedNativeTransaction& admitted,
                                                             const std::function<ReleaseProof()>& release);
ReleaseProof release_proof_of_free(int32_t free_status);
// The plan's domains for a terminal identity: distinct, system memory first, then by device key and heap.
std::vector<MemoryDomain> terminal_resource_domains(const AdmissionPlan& plan);

// How much a domain grew between two observations: the largest rise of device use, of backend-owned
// bytes, or fall of available bytes.
uint64_t observed_growth(const DomainObservation& baseline, const DomainObservation& fresh);
// Visits each domain claim of the plan, in order, with its fresh observation and its growth since
// the plan's baseline; a claimed domain missing from either fails.
using ClaimedGrowthVisitor =
    std::function<std::expected<void, NativeMemoryAdmissionError>(const DomainClaim&, const DomainObservation& fresh, uint64_t growth)>;
std::expected<void, NativeMemoryAdmissionError> for_each_claimed_growth(const AdmissionPlan& plan, const DomainObservations& fresh,
                                                                        const ClaimedGrowthVisitor& visit);
// The reconciliation figures of a provisional plan, one per domain claim.
std::expected<std::vector<DomainMemoryObservation>, NativeMemoryAdmissionError> private_reconciliation_delta(
    const AdmissionPlan& plan);

// The device key text every admission quotes under: "{provider}:{device id or name}".
std::expected<std::string, ggml_runtime::GgmlCpuGraphError> backend_device_identity(ggml_backend_t backend);

// The labels one admission reports its failures under; the group id is the quote group's name.
struct AdmissionStages {
    AdmissionStages(const char* stage) : group(stage), broker(stage), describe(stage), quote(stage), reserve(stage) {}
    AdmissionStages(const char* group, const char* broker, const char* describe, const char* quote, const char* reserve)
        : group(group), broker(broker), describe(describe), quote(quote), reserve(reserve) {}
    const char *group, *broker, *describe, *quote, *reserve;
};

// Admits one group of requests for one backend, recording every refusal under its stage.
std::expected<AdmittedNativeTransaction, ggml_runtime::GgmlCpuGraphError> admit_backend_requests(
    const AdmissionStages& stages, ggml_backend_t backend, std::vector<NativeMemoryRequest> requests,
    std::map<uint64_t, RequestSemantics> semantics, RequestSemantics default_semantics, bool record = true);

// The admission failure of a stage as a graph error; noted as the job's failure when `record` is set.
ggml_runtime::GgmlCpuGraphError admission_stage_error(const char* stage, std::string message, bool record);

// A failed transaction as a graph error under the stage; notes it when `record` is set.
ggml_runtime::GgmlCpuGraphError allocation_transaction_failure(const char* stage, const AllocationFailure& failure,
                                                               bool record);
// "backend={}" at "backend-buffer/allocate", and the compute-buffer error with the name.
ggml_runtime::GgmlCpuGraphError backend_allocation_failure(std::string name);

// Registers the native memory owner of what the reservation holds (source `resource_id`, on the
// lane of its first group's provider) with its memory-domain rows, when the scope records leases.
NativeAllocationOwner new_allocation_owner(AdmittedNativeTransaction admitted, std::string_view resource_id);
// The owner lease of a thread-affine backend on the device named `stable_id`, when the scope
// records leases (an inactive lease otherwise). `lane_backend` is 1 for Metal, 2 for other GPUs.
execution::MemoryLease new_backend_owner_lease(std::string_view stable_id, uint8_t provider, uint8_t lane_backend);

inline constexpr const char* kBrokerMissing = "process-wide native execution memory broker is not installed";

}  // namespace vestral::memory_admission
