#pragma once
// The process-wide device execution-memory ledger. For every memory domain it books the bytes
// native executions have reserved (pending), allocated and kept (committed) and lost to a failed
// device (unreclaimable), by cohort, execution-service scope and placement. A stage reserves its
// whole footprint across every domain in one atomic operation before it allocates.
#include <atomic>
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "memory_admission/execution_memory_error.h"
#include "memory_admission/memory_domain.h"
#include "memory_admission/memory_lease_ledger.h"
#include "memory_admission/memory_placement.h"
#include "memory_admission/phase_record.h"

namespace vestral::memory_admission {

enum class ObservationConfidence : uint8_t { DeviceSnapshot = 0, WorkingSetBudget = 1, Heuristic = 2, Unknown = 3 };

struct ExecutionCohort {
    uint32_t kind = 0;  // 0 named by the caller, 1 allocated by the ledger
    uint64_t id = 0;
    auto operator<=>(const ExecutionCohort&) const = default;
};

struct PlacementSums {
    uint64_t pending = 0, committed = 0, unreclaimable = 0;
};

struct ScopeAccount {
    std::map<MemoryPlacement, PlacementSums> placements;
    uint64_t pending = 0, committed = 0, unreclaimable = 0;
};

// An envelope's owner in the lease ledger once bound: the owner lease, the envelope's record
// under it and the phase record that record carries.
struct EnvelopeOwner {
    std::optional<execution::MemoryLease> owner_lease;
    std::optional<execution::LeaseAttachment> domain_lease;  // released before the owner lease
    std::optional<ExecutionPhaseRecord> phase;
};

// A cohort's advance reservation of system memory for the weights it will map. Mappings take
// their bytes from `remaining`; the envelope lives while handles on it remain.
struct MappingEnvelope {
    std::optional<uint64_t> scope;
    uint64_t amount = 0, remaining = 0;
    uint64_t envelope_id = 0;
    uint32_t handle_count = 1;
    MemoryPlacement placement;
    // Absent until bound; copies of an account made for inspection share it.
    std::shared_ptr<EnvelopeOwner> owner;
};

enum class QuarantineCause : uint8_t { None = 0, ReleasedAfterFailure = 1, Inconsistent = 2 };

struct DomainAccount {
    std::optional<ExecutionCohort> exclusive_holder;
    std::map<ExecutionCohort, uint64_t> cohort_pending;
    std::map<ExecutionCohort, uint64_t> cohort_observed_pending;
    std::map<uint64_t, ScopeAccount> scopes;
    std::map<ExecutionCohort, MappingEnvelope> envelopes;
    uint64_t pending_sum = 0, observed_pending_sum = 0, committed_sum = 0, unreclaimable_sum = 0;
    uint32_t exclusive_children = 0;
    bool quarantined = false;
    QuarantineCause quarantine_cause = QuarantineCause::None;

    void mark_inconsistent() {
        quarantined = true;
        quarantine_cause = QuarantineCause::Inconsistent;
    }
    void mark_released_after_failure() {
        quarantined = true;
        if (quarantine_cause != QuarantineCause::Inconsistent) quarantine_cause = QuarantineCause::ReleasedAfterFailure;
    }
};

// One domain's share of one reservation request.
struct DomainClaim {
    std::optional<uint64_t> observed_peak;  // absent: all of `peak`
    std::optional<uint64_t> cohort;         // a named cohort (kind 0)
    std::string resource_id;
    MemoryDomain domain = MemoryDomain::system_memory();
    uint64_t free_bytes = 0, total_bytes = 0;
    ObservationConfidence confidence = ObservationConfidence::DeviceSnapshot;
    uint64_t peak = 0, retained = 0;
    bool provisional = false;  // must be confirmed by a post-allocation observation
};
using ReservationRequest = std::vector<DomainClaim>;

struct ReservationChild {
    ExecutionCohort cohort;
    std::optional<uint64_t> scope;
    std::string resource_id;
    MemoryDomain domain = MemoryDomain::system_memory();
    uint64_t quoted_peak = 0, pending_share = 0, observed_pending_share = 0, quoted_retained = 0;
    uint64_t committed_bytes = 0, reserved_peak = 0;
    bool provisional = false, holds_exclusive_gate = false;
    MemoryPlacement placement;
    // The child's record under its owner in the lease ledger, once an owner is bound.
    std::optional<execution::LeaseAttachment> domain_lease;
    std::optional<ExecutionPhaseRecord> phase;
};

// What an allocation really used, one per claimed domain.
struct DomainMemoryObservation {
    MemoryDomain domain = MemoryDomain::system_memory();
    uint64_t free_bytes = 0, total_bytes = 0;
    ObservationConfidence confidence = ObservationConfidence::DeviceSnapshot;
    uint64_t actual_peak = 0, actual_retained = 0;
};

struct DomainMemorySnapshot {
    uint64_t pending = 0, committed = 0, unreclaimable = 0;
    bool exclusive_held = false, quarantined = false;
    bool operator==(const DomainMemorySnapshot&) const = default;
};

// A domain's memory as observed at quote time.
struct MemorySnapshot {
    uint64_t free_bytes = 0, total_bytes = 0;
    ObservationConfidence confidence = ObservationConfidence::DeviceSnapshot;
};

class ExecutionMemoryLedger;
class ExecutionMemoryReservation;
class MappingEnvelopeHandle;
// One domain's phase record in an owner's description of its reservation.
struct PhaseEntry {
    MemoryDomain domain = MemoryDomain::system_memory();
    ExecutionPhaseRecord record;
};
void bind_owner_reservations(ExecutionMemoryReservation& reservation, const execution::MemoryLeaseLedgerHandle& handle,
                             const execution::ResourceIdentity& identity, std::vector<PhaseEntry> phases);
void publish_reservation_phases(ExecutionMemoryReservation& reservation, std::vector<PhaseEntry> phases);
class WeightMapping;
class WeightSource;
struct WaitClock;

enum class ReservationState : uint8_t { Pending = 0, Committed = 1, ReleasedAfterFailure = 2, Dropped = 3 };

// One request's booked claims. Destroying it ends the reservation (its bytes leave the ledger).
class ExecutionMemoryReservation {
public:
    ExecutionMemoryReservation() = default;
    ExecutionMemoryReservation(std::shared_ptr<ExecutionMemoryLedger> ledger, std::vector<ReservationChild> children);
    ExecutionMemoryReservation(ExecutionMemoryReservation&& other) noexcept;
    ExecutionMemoryReservation& operator=(ExecutionMemoryReservation&& other) noexcept;
    ~ExecutionMemoryReservation();

    ReservationState state() const { return state_; }
    const std::vector<ReservationChild>& children() const { return children_; }

    // Commits at the quoted retained sizes; provisional children need a reconciliation.
    std::expected<void, ExecutionMemoryError> commit();
    // Commits at the sizes observed after allocation.
    std::expected<void, ExecutionMemoryError> reconcile(const std::vector<DomainMemoryObservation>& observations);
    // Takes fresh quotes that fit inside what was reserved; no accounts change.
    std::expected<void, ExecutionMemoryError> rebind(const std::vector<DomainClaim>& claims);
    // The backend failed to free or allocate: the bytes become unreclaimable and a device domain
    // is quarantined.
    void release_after_failure();
    // The ordinary end; also run by the destructor.
    void drop();

    DomainMemorySnapshot domain_snapshot(const MemoryDomain& domain) const;
    const std::optional<execution::MemoryLease>& owner_lease() const { return owner_lease_; }

private:
    friend void bind_owner_reservations(ExecutionMemoryReservation&, const execution::MemoryLeaseLedgerHandle&,
                                        const execution::ResourceIdentity&, std::vector<PhaseEntry>);
    friend void publish_reservation_phases(ExecutionMemoryReservation&, std::vector<PhaseEntry>);
    // Writes the ledger's figures for each child into its lease record's phase.
    void publish_snapshots();
    void set_lease_states(uint8_t state);
    friend std::expected<std::pair<std::shared_ptr<WeightMapping>, uint64_t>, ExecutionMemoryError>
    consume_weight_mapping_envelope(const std::shared_ptr<ExecutionMemoryLedger>&, const MemoryDomain&,
                                    std::shared_ptr<const WeightSource>, MemorySnapshot, std::optional<uint64_t>, bool,
                                    uint64_t, const WaitClock&);
    std::optional<execution::MemoryLease> owner_lease_;
    std::shared_ptr<ExecutionMemoryLedger> ledger_;
    std::vector<ReservationChild> children_;
    ReservationState state_ = ReservationState::Dropped;
};

class ExecutionMemoryLedger : public std::enable_shared_from_this<ExecutionMemoryLedger> {
public:
    static constexpr uint64_t kReserveMarginBytes = 268'435'456;
    static constexpr uint16_t kOwnedFractionBasisPoints = 9500;

    // Tests inject other figures; the process-wide instance uses the defaults.
    explicit ExecutionMemoryLedger(uint64_t reserve_margin_bytes = kReserveMarginBytes,
                                   uint16_t owned_fraction_basis_points = kOwnedFractionBasisPoints)
        : reserve_margin_bytes_(reserve_margin_bytes), owned_fraction_basis_points_(owned_fraction_basis_points) {}

    uint64_t reserve_margin_bytes() const { return reserve_margin_bytes_; }
    uint16_t owned_fraction_basis_points() const { return owned_fraction_basis_points_; }

    // Books every claim of every request or nothing; one reservation per request.
    std::expected<std::vector<ExecutionMemoryReservation>, ExecutionMemoryError> reserve_core(
        const std::vector<ReservationRequest>& requests, bool scoped, uint64_t scope_id,
        const std::vector<MemoryPlacement>& placements);
    std::expected<ExecutionMemoryReservation, ExecutionMemoryError> reserve(const std::vector<DomainClaim>& claims,
                                                                           bool scoped, uint64_t scope_id,
                                                                           MemoryPlacement placement);

    DomainMemorySnapshot domain_snapshot(const MemoryDomain& domain) const;
    // A copy of every account, for inspection.
    std::map<MemoryDomain, DomainAccount> accounts_copy() const;

private:
    friend class ExecutionMemoryReservation;
    friend class MappingEnvelopeHandle;
    friend class WeightMapping;
    friend void bind_mapping_envelope_owner(const MappingEnvelopeHandle&, const execution::MemoryLeaseLedgerHandle&,
                                            const execution::ResourceIdentity&, ExecutionPhaseRecord);
    friend std::expected<MappingEnvelopeHandle, ExecutionMemoryError> plan_candidate_reservations(
        const std::shared_ptr<ExecutionMemoryLedger>&, MemorySnapshot, uint64_t, uint64_t, std::string, bool, uint64_t,
        MemoryPlacement&);
    friend std::expected<std::pair<std::shared_ptr<WeightMapping>, uint64_t>, ExecutionMemoryError>
    consume_weight_mapping_envelope(const std::shared_ptr<ExecutionMemoryLedger>&, const MemoryDomain&,
                                    std::shared_ptr<const WeightSource>, MemorySnapshot, std::optional<uint64_t>, bool,
                                    uint64_t, const WaitClock&);
    struct WeightMappingEntry {
        std::optional<ExecutionMemoryReservation> reservation;
        std::weak_ptr<WeightMapping> mapping;
        uint64_t bytes = 0;
        uint64_t mapping_id = 0;
    };
    uint64_t reserve_margin_bytes_;
    uint16_t owned_fraction_basis_points_;
    mutable std::mutex mutex_;
    std::map<MemoryDomain, DomainAccount> accounts_;
    std::atomic<uint64_t> next_cohort_id_{1};
    std::atomic<uint64_t> next_envelope_id_{1};
    std::atomic<uint64_t> next_mapping_id_{1};
    // The weight-mapping registry, keyed by domain and weight-source address; taken before the
    // accounts lock, never inside it.
    std::mutex registry_mutex_;
    std::map<std::pair<MemoryDomain, const void*>, WeightMappingEntry> weight_mappings_;
};

// The one ledger of the process, created on first use.
std::shared_ptr<ExecutionMemoryLedger> process_execution_memory_ledger();

// Shared account rules, exposed for the ledger's own tests and the mapping envelopes.
std::pair<bool, uint64_t> cohort_policy_usage(const DomainAccount& account, const ExecutionCohort& cohort, uint64_t credit);
bool domain_account_is_consistent(const DomainAccount& account);
bool try_lift_domain_quarantine(DomainAccount& account, const MemoryDomain& domain, uint64_t free_bytes,
                                uint64_t total_bytes, ObservationConfidence confidence);

}  // namespace vestral::memory_admission
