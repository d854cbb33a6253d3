#pragma once
// Mapping envelopes and the weight-mapping registry. A candidate activation reserves, ahead of
// loading, the system memory its weights will occupy once mapped: its cohort's envelope, shared by
// every handle that asks for it again. Each weight source is then mapped once per domain; on system
// memory its bytes come out of the cohort's envelope without a second budget check, otherwise a
// fresh reservation is made and committed.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "memory_admission/exclusive_hold_wait.h"
#include "memory_admission/execution_memory_ledger.h"

namespace vestral::memory_admission {

// One handle on a cohort's envelope; the last one to go gives the envelope's remaining bytes back.
class MappingEnvelopeHandle {
public:
    MappingEnvelopeHandle(MappingEnvelopeHandle&& other) noexcept;
    MappingEnvelopeHandle& operator=(MappingEnvelopeHandle&&) = delete;
    ~MappingEnvelopeHandle();
    uint64_t envelope_id() const { return envelope_id_; }
    const ExecutionCohort& cohort() const { return cohort_; }

private:
    friend void bind_mapping_envelope_owner(const MappingEnvelopeHandle&, const execution::MemoryLeaseLedgerHandle&,
                                            const execution::ResourceIdentity&, ExecutionPhaseRecord);
    friend std::expected<MappingEnvelopeHandle, ExecutionMemoryError> plan_candidate_reservations(
        const std::shared_ptr<ExecutionMemoryLedger>&, MemorySnapshot, uint64_t, uint64_t, std::string, bool, uint64_t,
        MemoryPlacement&);
    MappingEnvelopeHandle(std::shared_ptr<ExecutionMemoryLedger> ledger, ExecutionCohort cohort, uint64_t envelope_id)
        : ledger_(std::move(ledger)), cohort_(cohort), envelope_id_(envelope_id) {}
    std::shared_ptr<ExecutionMemoryLedger> ledger_;
    ExecutionCohort cohort_;
    uint64_t envelope_id_ = 0;  // 0: no envelope
};

// The pack weights a mapping is made for.
class WeightSource {
public:
    virtual ~WeightSource() = default;
    virtual uint64_t byte_count() const = 0;
    // What the registry keys mappings on: sources of the same stored bytes give the same address,
    // so every load of them shares one mapping. Stable while the source lives.
    virtual const void* identity() const { return this; }
};

// One weight source materialised on one domain, shared while any handle lives.
class WeightMapping {
public:
    WeightMapping(std::shared_ptr<ExecutionMemoryLedger> ledger, MemoryDomain domain,
                  std::shared_ptr<const WeightSource> source, uint64_t mapping_id)
        : ledger_(std::move(ledger)), domain_(std::move(domain)), source_(std::move(source)), mapping_id_(mapping_id) {}
    ~WeightMapping();
    WeightMapping(const WeightMapping&) = delete;
    WeightMapping& operator=(const WeightMapping&) = delete;
    uint64_t mapping_id() const { return mapping_id_; }
    uint64_t byte_count() const { return source_->byte_count(); }
    // The mapping's owner lease, when its reservation was bound to an owner.
    const std::optional<execution::MemoryLease>& owner_lease() const { return owner_lease_; }

private:
    friend void settle_weight_mapping_lease(WeightMapping& mapping);
    friend std::expected<std::pair<std::shared_ptr<WeightMapping>, uint64_t>, ExecutionMemoryError>
    consume_weight_mapping_envelope(const std::shared_ptr<ExecutionMemoryLedger>&, const MemoryDomain&,
                                    std::shared_ptr<const WeightSource>, MemorySnapshot, std::optional<uint64_t>, bool,
                                    uint64_t, const WaitClock&);
    std::shared_ptr<ExecutionMemoryLedger> ledger_;
    MemoryDomain domain_;
    std::shared_ptr<const WeightSource> source_;
    uint64_t mapping_id_;
    std::mutex leases_mutex_;
    std::optional<execution::MemoryLease> owner_lease_;
    std::optional<execution::LeaseAttachment> domain_lease_;  // released before the owner lease
};

// Books `amount` bytes of system memory for the cohort (kind 0), or adds a handle to the envelope
// it already has. Only the policy ceiling is enforced: free memory is not yet taken by weights.
std::expected<MappingEnvelopeHandle, ExecutionMemoryError> plan_candidate_reservations(
    const std::shared_ptr<ExecutionMemoryLedger>& ledger, MemorySnapshot snapshot, uint64_t amount, uint64_t cohort_id,
    std::string resource_id, bool scoped, uint64_t scope_id, MemoryPlacement& placement);

// Registers the envelope's owner in the lease ledger and puts the envelope on a record under it
// that carries `record`. An envelope is bound once; a handle of an envelope that is gone or
// replaced, or a lease ledger that does not record, binds nothing.
void bind_mapping_envelope_owner(const MappingEnvelopeHandle& envelope, const execution::MemoryLeaseLedgerHandle& handle,
                                 const execution::ResourceIdentity& identity, ExecutionPhaseRecord record);

// Journals that the calling thread's job uses the mapping, when the mapping has an owner.
void settle_weight_mapping_lease(WeightMapping& mapping);

// The mapping of the source on the domain and the bytes newly reserved for it; a mapping that
// already exists is settled for the calling job. An exclusive hold of another candidate on the
// domain is waited out. The mapping that uses up an envelope inherits the envelope's owner.
std::expected<std::pair<std::shared_ptr<WeightMapping>, uint64_t>, ExecutionMemoryError> consume_weight_mapping_envelope(
    const std::shared_ptr<ExecutionMemoryLedger>& ledger, const MemoryDomain& domain,
    std::shared_ptr<const WeightSource> source, MemorySnapshot snapshot, std::optional<uint64_t> cohort, bool scoped,
    uint64_t scope_id, const WaitClock& clock = WaitClock::system());

}  // namespace vestral::memory_admission
