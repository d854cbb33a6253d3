/*
 * Sets aside system memory for a cohort's weight mappings before they are loaded, then turns it
 * into committed memory mapping by mapping. An envelope is booked as pending bytes and shared
 * through counted handles; each new mapping that fits moves its bytes from pending to committed,
 * and the last handle gives back what is left. Mappings are registered by domain and source, so a
 * second request for the same weights shares the live one. The registry lock is taken before the
 * accounts lock, and an owner bound to the envelope passes to the mapping that uses it up.
 */
#include "memory_admission/mapping_envelope.h"

#include <fmt/format.h>

#include <limits>

#include "common/checked_math.h"
#include "common/unicode_trim.h"
#include "memory_admission/account_rules.h"
#include "memory_admission/execution_scope_reads.h"

namespace vestral::memory_admission {

using K = ExecutionMemoryErrorKind;

namespace {


// Books the envelope's amount as pending bytes of the cohort; all checks first, then all writes.
std::expected<void, ExecutionMemoryError> pending_reservation_sums(DomainAccount& a, const ExecutionCohort& cohort,
                                                                   uint64_t amount, bool scoped, uint64_t scope_id,
                                                                   const MemoryPlacement& placement) {
    auto overflow = [](const char* label) { return std::unexpected(ExecutionMemoryError::overflow(label)); };
    if (!checked_add(a.pending_sum, amount)) return overflow("pending reservation sum");
    // A missing cohort, scope or placement entry starts at zero when the writes create it, so only
    // existing entries can overflow and need a check.
    if (auto it = a.cohort_pending.find(cohort); it != a.cohort_pending.end() && !checked_add(it->second, amount)) {
        return overflow("pending reservation sum");
    }
    if (scoped) {
        if (auto scope = a.scopes.find(scope_id); scope != a.scopes.end()) {
            if (!checked_add(scope->second.pending, amount)) return overflow("scoped pending reservation sum");
            auto sums = scope->second.placements.find(placement);
            if (sums != scope->second.placements.end() && !checked_add(sums->second.pending, amount)) {
                return overflow("scoped placement pending reservation sum");
            }
        }
    }
    a.pending_sum += amount;
    a.cohort_pending[cohort] += amount;
    if (scoped) {
        ScopeAccount& scope = a.scopes[scope_id];
        scope.pending += amount;
        scope.placements[placement].pending += amount;
    }
    return {};
}

// Describes envelope bytes as a reservation child, so that the shared pending bookkeeping can
// remove them. Scope and placement come from the envelope, because the bytes must leave the same
// scoped sums they were booked under.
ReservationChild envelope_child(std::string resource_id, const ExecutionCohort& cohort, const MappingEnvelope& envelope,
                                uint64_t bytes) {
    ReservationChild child;
    child.cohort = cohort;
    child.scope = envelope.scope;
    child.resource_id = std::move(resource_id);
    child.domain = MemoryDomain::system_memory();
    child.quoted_peak = child.pending_share = child.quoted_retained = child.reserved_peak = bytes;
    child.placement = envelope.placement;
    return child;
}

}  // namespace

// Opens the cohort's envelope, or joins the one it already has. Input and snapshot checks run
// before the lock; the account checks and the booking share one hold of it, so no other
// reservation can slip in between the budget check and the write.
std::expected<MappingEnvelopeHandle, ExecutionMemoryError> plan_candidate_reservations(
    const std::shared_ptr<ExecutionMemoryLedger>& ledger, MemorySnapshot snapshot, uint64_t amount, uint64_t cohort_id,
    std::string resource_id, bool scoped, uint64_t scope_id, MemoryPlacement& placement) {
    const MemoryDomain system = MemoryDomain::system_memory();
    if (amount == 0 || trim_unicode_whitespace(resource_id).empty()) {
        return std::unexpected(ExecutionMemoryError::simple(K::EmptyResourceId));
    }
    // The placement is the caller's variable, so an unscoped call also clears it there.
    if (!scoped) placement = MemoryPlacement{};
    if (snapshot.confidence == ObservationConfidence::Unknown) {
        return std::unexpected(ExecutionMemoryError::with_domain(K::ObservationUnavailable, system, {}, resource_id));
    }
    if (snapshot.total_bytes == 0) {
        return std::unexpected(ExecutionMemoryError::numbers(K::InvalidMemorySnapshot, {snapshot.free_bytes, 0}));
    }
    const uint16_t bp = ledger->owned_fraction_basis_points_;
    if (bp < 1 || bp > 10000) return std::unexpected(ExecutionMemoryError::numbers(K::InvalidOwnedMemoryFraction, {bp}));
    // The product is taken in 128 bits because total times basis points can exceed 64, and the
    // division rounds down: 1001 bytes at 8500 basis points give 850.
    const uint64_t policy = static_cast<uint64_t>(static_cast<unsigned __int128>(snapshot.total_bytes) * bp / 10000);
    // This figure is only reported with a refusal; the amount itself is checked against the policy
    // share. With 600 free of 1000 and a margin of 100 it is 500, and a margin above the free
    // bytes gives 0.
    const uint64_t observed_ceiling =
        saturating_sub(std::min(snapshot.free_bytes, snapshot.total_bytes), ledger->reserve_margin_bytes_);
    const ExecutionCohort cohort{0, cohort_id};

    std::lock_guard lock(ledger->mutex_);
    auto found = ledger->accounts_.find(system);
    // The shared empty account lets the checks below run for a domain without an entry, and a
    // refusal then leaves no entry behind.
    static const DomainAccount kEmptyAccount{};
    const DomainAccount& a = found == ledger->accounts_.end() ? kEmptyAccount : found->second;
    if (a.quarantined) return std::unexpected(ExecutionMemoryError::with_domain(K::DomainQuarantined, system));
    if (!domain_account_is_consistent(a)) {
        ledger->accounts_[system].mark_inconsistent();
        return std::unexpected(ExecutionMemoryError::inconsistent(system));
    }
    if (found != ledger->accounts_.end()) {
        if (auto envelope = found->second.envelopes.find(cohort); envelope != found->second.envelopes.end()) {
            // Joining requires the same amount, since the bytes are booked once however many
            // handles there are. The envelope keeps the scope and placement of the first call, and
            // joining skips the exclusivity and budget checks that call already passed.
            if (envelope->second.amount != amount) return std::unexpected(ExecutionMemoryError::inconsistent(system));
            auto count = checked_add<uint32_t>(envelope->second.handle_count, 1);
            if (!count) return std::unexpected(ExecutionMemoryError::overflow("mapping envelope handle count"));
            envelope->second.handle_count = *count;
            return MappingEnvelopeHandle(ledger, cohort, envelope->second.envelope_id);
        }
    }
    if (a.exclusive_holder && *a.exclusive_holder != cohort) {
        return std::unexpected(ExecutionMemoryError::with_domain(K::DomainHeldExclusively, system,
                                                                 {a.pending_sum, a.exclusive_children}, resource_id));
    }
    auto [ok, usage] = cohort_policy_usage(a, cohort, 0);
    if (!ok) return std::unexpected(ExecutionMemoryError::inconsistent(system));
    // With a policy share of 850 and a usage of 300, 550 bytes are available: a request for 550
    // passes and one for 551 is refused. Usage above the share counts as nothing available.
    const uint64_t available = saturating_sub(policy, usage);
    if (amount > available) {
        return std::unexpected(ExecutionMemoryError::with_domain(
            K::DeviceBudgetExceeded, system,
            {amount, available, a.pending_sum, a.committed_sum, a.unreclaimable_sum, policy, observed_ceiling}, resource_id));
    }
    const uint64_t envelope_id = ledger->next_envelope_id_.fetch_add(1);
    // Fetched again by key because the reference used for the checks may be the shared empty
    // account, which must never be written.
    DomainAccount& account = ledger->accounts_[system];
    if (auto booked = pending_reservation_sums(account, cohort, amount, scoped, scope_id, placement); !booked) {
        return std::unexpected(booked.error());
    }
    account.envelopes[cohort] = MappingEnvelope{scoped ? std::optional<uint64_t>(scope_id) : std::nullopt, amount, amount,
                                                envelope_id, 1, placement};
    return MappingEnvelopeHandle(ledger, cohort, envelope_id);
}

// Zeroing the source's id makes its destructor return at once, so a move transfers one counted
// handle and the handle count stays right.
MappingEnvelopeHandle::MappingEnvelopeHandle(MappingEnvelopeHandle&& other) noexcept
    : ledger_(std::move(other.ledger_)), cohort_(other.cohort_), envelope_id_(std::exchange(other.envelope_id_, 0)) {}

// Drops one handle, and the last one removes the envelope. Only the unconsumed part is still
// pending: of 100 bytes with 60 already mapped, 40 are taken back and the 60 stay with their
// mapping's reservation.
MappingEnvelopeHandle::~MappingEnvelopeHandle() {
    if (envelope_id_ == 0) return;
    MappingEnvelope last;  // its leases are released after the accounts lock
    {
        std::lock_guard lock(ledger_->mutex_);
        auto account = ledger_->accounts_.find(MemoryDomain::system_memory());
        if (account == ledger_->accounts_.end()) return;
        auto envelope = account->second.envelopes.find(cohort_);
        // The id is compared as well as the cohort, so a handle cannot count down a different
        // envelope stored under the same cohort.
        if (envelope == account->second.envelopes.end() || envelope->second.envelope_id != envelope_id_) return;
        if (envelope->second.handle_count >= 2) {
            --envelope->second.handle_count;
            return;
        }
        last = std::move(envelope->second);
        account->second.envelopes.erase(envelope);
        if (last.remaining > 0) {
            remove_pending_child(account->second, envelope_child("mapping-envelope", cohort_, last, last.remaining));
        }
    }
}

// Attaches a lease owner to an open envelope. It does nothing for an empty handle, a ledger handle
// that does not record, a vanished or replaced envelope, or one that already has an owner lease,
// so the first successful binding stands.
void bind_mapping_envelope_owner(const MappingEnvelopeHandle& envelope, const execution::MemoryLeaseLedgerHandle& handle,
                                 const execution::ResourceIdentity& identity, ExecutionPhaseRecord record) {
    if (envelope.envelope_id_ == 0 || !execution::recording_ledger_handle(handle)) return;
    ExecutionMemoryLedger& ledger = *envelope.ledger_;
    std::lock_guard lock(ledger.mutex_);
    auto account = ledger.accounts_.find(MemoryDomain::system_memory());
    if (account == ledger.accounts_.end()) return;
    auto found = account->second.envelopes.find(envelope.cohort_);
    if (found == account->second.envelopes.end()) return;
    MappingEnvelope& e = found->second;
    if (e.envelope_id != envelope.envelope_id_ || (e.owner && e.owner->owner_lease)) return;
    execution::MemoryLease owner_lease = execution::register_memory_lease(handle, identity, execution::current_job_token_slot());
    if (!owner_lease.live()) return;
    record.placement = e.placement;
    execution::AttachmentDetail detail{.phase = record};
    auto owner = std::make_shared<EnvelopeOwner>();
    owner->domain_lease = execution::transfer_memory_lease(handle, owner_lease.key(), detail);
    // The phase record is kept only when the transfer gave a domain lease, as there is otherwise
    // no attachment to update with it later.
    if (owner->domain_lease) owner->phase = std::move(record);
    owner->owner_lease = std::move(owner_lease);
    e.owner = std::move(owner);
}

// Moves the mapping's owner lease to the calling thread's current job. Both leases must be
// present, so a mapping stored without a bound owner is left alone.
void settle_weight_mapping_lease(WeightMapping& mapping) {
    std::lock_guard lock(mapping.leases_mutex_);
    if (mapping.domain_lease_ && mapping.owner_lease_) {
        execution::settle_memory_lease(*mapping.owner_lease_, execution::current_job_token_slot());
    }
}

// Removes the registry entry if it still belongs to this mapping. The reservation is declared
// outside the locked block and moved out of the entry, so its bytes are given back after the
// registry lock is released.
WeightMapping::~WeightMapping() {
    std::optional<ExecutionMemoryReservation> reservation;
    {
        std::lock_guard lock(ledger_->registry_mutex_);
        auto entry = ledger_->weight_mappings_.find({domain_, source_->identity()});
        // Another thread may have replaced the entry between the last handle's end and this lock;
        // the id check then leaves the newer mapping's reservation alone.
        if (entry == ledger_->weight_mappings_.end() || entry->second.mapping_id != mapping_id_) return;
        reservation = std::move(entry->second.reservation);
        ledger_->weight_mappings_.erase(entry);
    }
}

// Returns the mapping and the bytes newly accounted for, which is 0 when a live mapping is shared.
// A new mapping draws on the cohort's envelope if the whole size fits, and otherwise makes an
// ordinary reservation. With 40 bytes left and 60 needed, the envelope is untouched and all 60 are
// reserved separately.
std::expected<std::pair<std::shared_ptr<WeightMapping>, uint64_t>, ExecutionMemoryError> consume_weight_mapping_envelope(
    const std::shared_ptr<ExecutionMemoryLedger>& ledger, const MemoryDomain& domain,
    std::shared_ptr<const WeightSource> source, MemorySnapshot snapshot, std::optional<uint64_t> cohort, bool scoped,
    uint64_t scope_id, const WaitClock& clock) {
    const uint64_t bytes = source->byte_count();
    if (bytes == 0) return std::unexpected(ExecutionMemoryError::simple(K::EmptyResourceId));
    const std::pair<MemoryDomain, const void*> key{domain, source->identity()};
    const std::string label = fmt::format("pack-weight-residency:{}:{:#x}", domain.display(),
                                          reinterpret_cast<uintptr_t>(key.second));
    const MemoryPlacement placement{.form = scoped ? MemoryPlacement::kUnrecorded : MemoryPlacement::kUnplaced};
    // Runs with the registry lock held, and at most once per call because it moves the source
    // away. The entry holds the reservation but refers to the mapping only weakly, so the callers'
    // handles alone decide how long the mapping lives.
    auto store = [&](ExecutionMemoryReservation reservation) {
        auto mapping = std::make_shared<WeightMapping>(ledger, domain, std::move(source), ledger->next_mapping_id_.fetch_add(1));
        // A bound first child hands its record, and the reservation its owner, to the mapping.
        ReservationChild& first = reservation.children_.front();
        if (first.domain_lease && reservation.owner_lease_) {
            mapping->domain_lease_ = std::exchange(first.domain_lease, std::nullopt);
            mapping->owner_lease_ = std::exchange(reservation.owner_lease_, std::nullopt);
            first.phase.reset();
        } else {
            first.domain_lease.reset();
        }
        ledger->weight_mappings_[key] = {std::move(reservation), mapping, bytes, mapping->mapping_id()};
        return std::pair{std::move(mapping), bytes};
    };
    ExclusiveHoldWait wait(clock);
    // Each retry starts over with the registry lookup, because another thread may have stored the
    // same mapping while the lock was released.
    for (;;) {
        std::unique_lock registry(ledger->registry_mutex_);
        if (auto entry = ledger->weight_mappings_.find(key); entry != ledger->weight_mappings_.end()) {
            if (auto live = entry->second.mapping.lock()) {
                if (entry->second.bytes != bytes) {
                    registry.unlock();  // `live` may be the last handle, whose end takes the registry lock
                    return std::unexpected(ExecutionMemoryError::inconsistent(domain));
                }
                settle_weight_mapping_lease(*live);
                return std::pair{std::move(live), uint64_t{0}};
            }
            // The last handle is gone but its destructor has not reached the registry yet. Erasing
            // here lets this call store a new entry, which that destructor then recognises as
            // foreign by its id.
            ledger->weight_mappings_.erase(entry);
        }
        if (domain.is_system_memory() && cohort) {
            std::unique_lock accounts(ledger->mutex_);
            auto account = ledger->accounts_.find(domain);
            auto envelope = account == ledger->accounts_.end() ? decltype(account->second.envelopes.end()){}
                                                               : account->second.envelopes.find({0, *cohort});
            // The account test comes first, since without an account the envelope iterator is only
            // a default value and must not be compared.
            if (account != ledger->accounts_.end() && envelope != account->second.envelopes.end() &&
                envelope->second.remaining >= bytes) {
                DomainAccount& a = account->second;
                // The one sum that can overflow is checked before anything is written, so a
                // refusal leaves the envelope and the account as they were.
                auto committed = checked_add(a.committed_sum, bytes);
                if (!committed) return std::unexpected(ExecutionMemoryError::overflow("mapping envelope consume"));
                envelope->second.remaining -= bytes;
                ReservationChild child = envelope_child(label, {0, *cohort}, envelope->second, bytes);
                remove_pending_child(a, child);
                a.committed_sum = *committed;
                add_scoped(a, child, bytes, &ScopeAccount::committed, &PlacementSums::committed);
                child.committed_bytes = bytes;
                // The mapping that uses the envelope up takes over its owner.
                std::optional<execution::MemoryLease> owner_lease;
                // A partly used envelope keeps its owner. If mappings of 60 and 40 bytes draw on a
                // 100-byte envelope, the second brings the remainder to 0 and takes the leases and
                // the phase record.
                if (envelope->second.remaining == 0 && envelope->second.owner) {
                    EnvelopeOwner& owner = *envelope->second.owner;
                    child.domain_lease = std::exchange(owner.domain_lease, std::nullopt);
                    child.phase = std::exchange(owner.phase, std::nullopt);
                    owner_lease = std::exchange(owner.owner_lease, std::nullopt);
                    envelope->second.owner.reset();
                }
                // The sums are final here, so the accounts lock is dropped before the attachment
                // is updated. The registry lock stays held until the mapping is stored, which
                // keeps a second thread from loading the same source.
                accounts.unlock();
                if (child.domain_lease) {
                    if (child.phase) {
                        child.phase->peak_commitment = child.phase->retained_commitment = CommitmentSlot{true, bytes};
                        execution::update_attachment_phase(*child.domain_lease, *child.phase);
                    }
                    execution::set_attachment_outcome(*child.domain_lease, 2);
                }
                std::vector<ReservationChild> children;
                children.push_back(std::move(child));
                ExecutionMemoryReservation reservation(ledger, std::move(children));
                // The bytes were moved to committed by hand above, so the state is set directly;
                // calling commit as the other path does would account for them again.
                reservation.state_ = ReservationState::Committed;
                reservation.owner_lease_ = std::move(owner_lease);
                return store(std::move(reservation));
            }
        }
        DomainClaim claim;
        claim.observed_peak = 0;
        claim.cohort = cohort;
        claim.resource_id = label;
        claim.domain = domain;
        claim.free_bytes = snapshot.free_bytes;
        claim.total_bytes = snapshot.total_bytes;
        claim.confidence = snapshot.confidence;
        claim.peak = claim.retained = bytes;
        auto reservation = ledger->reserve({claim}, scoped, scope_id, placement);
        if (!reservation) {
            registry.unlock();  // the holder may need the registry to load its own weights
            if (wait.retry_after(reservation.error())) continue;
            return std::unexpected(reservation.error());
        }
        // The weights count at full size from the start, with peak and retained both equal to the
        // byte count, so the reservation is committed at once, with no provisional phase in this
        // function.
        if (auto committed = reservation->commit(); !committed) return std::unexpected(committed.error());
        return store(std::move(*reservation));
    }
}

}  // namespace vestral::memory_admission
