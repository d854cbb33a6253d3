/*
 * Keeps an account of bytes per memory domain and moves them between pending, committed and
 * unreclaimable. reserve_core() checks the touched domains and books them under one lock; the
 * returned reservations then commit, reconcile, drop or write off their share. The same pending
 * bytes are tallied per account, cohort, scope and placement, so a change to one tally must reach
 * the others or domain_account_is_consistent() fails. The free helpers take no lock; their callers
 * here hold the ledger's mutex.
 */
#include "memory_admission/execution_memory_ledger.h"

#include <algorithm>
#include <limits>

#include "common/checked_math.h"
#include "common/unicode_trim.h"
#include "memory_admission/account_rules.h"

namespace vestral::memory_admission {

using K = ExecutionMemoryErrorKind;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();


// The product is formed in 128 bits because a large total times 10000 can exceed 64 bits. The
// division rounds down: 999 bytes at 5000 basis points give 499. With at most 10000 basis points
// the result never exceeds `total`.
uint64_t policy_ceiling(uint64_t total, uint16_t basis_points) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(total) * basis_points / 10000);
}

bool valid_basis_points(uint16_t bp) { return bp >= 1 && bp <= 10000; }

std::expected<uint64_t, ExecutionMemoryError> add(uint64_t a, uint64_t b, const char* label) {
    if (auto v = checked_add(a, b)) return *v;
    return std::unexpected(ExecutionMemoryError::overflow(label));
}

uint64_t entry_or_zero(const std::map<ExecutionCohort, uint64_t>& map, const ExecutionCohort& cohort) {
    auto it = map.find(cohort);
    return it == map.end() ? 0 : it->second;
}

// The reservation partitioned by domain.
struct PartitionedCandidate {
    std::vector<std::string> children;
    // The smallest values among the merged snapshots, so claims that saw different amounts are
    // judged by the least favourable one.
    uint64_t min_free = 0, min_total = 0;
    ObservationConfidence confidence = ObservationConfidence::DeviceSnapshot;
    uint64_t peak_sum = 0, observed_peak_sum = 0, retained_sum = 0;
    uint32_t child_count = 0;
    // One provisional claim is enough to make the whole domain part exclusive.
    bool exclusive = false;

    std::string label() const {
        std::string out;
        for (size_t i = 0; i < children.size(); ++i) {
            if (i) out += '+';
            out += children[i];
        }
        return out;
    }
};

// Folds a claim into the candidate of its domain, so several requests for one domain are tested as
// one sum. Peaks of 300 and 200 with 1000 and 800 bytes visible become a peak sum of 500 against
// 800. An overflow may leave the candidate partly updated, but reserve_core() then discards the
// whole map.
std::expected<void, ExecutionMemoryError> merge_claim(std::map<MemoryDomain, PartitionedCandidate>& candidates,
                                                      const DomainClaim& claim, uint64_t observed) {
    // A snapshot with more free than total bytes counts as having `total_bytes` free.
    uint64_t visible = std::min(claim.free_bytes, claim.total_bytes);
    auto [it, fresh] = candidates.try_emplace(claim.domain);
    PartitionedCandidate& c = it->second;
    if (fresh) {
        c = PartitionedCandidate{{claim.resource_id}, visible, claim.total_bytes, claim.confidence, claim.peak,
                                 observed, claim.retained, 1, claim.provisional};
        return {};
    }
    c.min_free = std::min(c.min_free, visible);
    c.min_total = std::min(c.min_total, claim.total_bytes);
    c.confidence = std::max(c.confidence, claim.confidence);
    auto peak = add(c.peak_sum, claim.peak, "partitioned candidate peak sum");
    if (!peak) return std::unexpected(peak.error());
    auto obs = add(c.observed_peak_sum, observed, "partitioned candidate observed peak sum");
    if (!obs) return std::unexpected(obs.error());
    auto ret = add(c.retained_sum, claim.retained, "partitioned candidate retained sum");
    if (!ret) return std::unexpected(ret.error());
    auto count = checked_add<uint32_t>(c.child_count, 1);
    if (!count) return std::unexpected(ExecutionMemoryError::overflow("exclusive child count"));
    c.peak_sum = *peak;
    c.observed_peak_sum = *obs;
    c.retained_sum = *ret;
    c.child_count = *count;
    c.exclusive = c.exclusive || claim.provisional;
    c.children.push_back(claim.resource_id);
    return {};
}

}  // namespace

// Undoes one child's part of the hold when it commits or is released. With 2 children on the gate,
// the first release leaves the holder in place and the second clears it, letting other cohorts in.
// A foreign cohort or a count already at zero marks the account inconsistent instead of wrapping
// the counter.
void release_exclusive_gate(DomainAccount& account, const ReservationChild& child) {
    if (!child.holds_exclusive_gate) return;
    if (account.exclusive_holder == child.cohort && account.exclusive_children > 0) {
        if (--account.exclusive_children == 0) account.exclusive_holder.reset();
    } else {
        account.mark_inconsistent();
    }
}

// Takes `remaining` pending bytes out of the scope tallies: the child's own scope and placement
// first, then the rest. Returns what could not be found.
static uint64_t spread_pending_over_scopes(DomainAccount& account, const ReservationChild& child, uint64_t remaining) {
    // Both lambdas draw on the shared `remaining`, so each tally gives what it has until the
    // amount is used up. For 100 bytes, with 60 in the child's placement, 30 elsewhere in its
    // scope and 50 in another scope, they take 60, 30 and 10 and leave 0.
    auto take_from_scope = [&](ScopeAccount& scope, bool own) {
        auto take_from = [&](PlacementSums& sums) {
            if (remaining == 0 || sums.pending == 0) return;
            uint64_t t = std::min(sums.pending, remaining);
            sums.pending -= t;
            // The scope total drops with its placement, because the consistency check wants it
            // equal to the sum of its placements.
            scope.pending = saturating_sub(scope.pending, t);
            remaining -= t;
        };
        if (own) {
            if (auto it = scope.placements.find(child.placement); it != scope.placements.end()) take_from(it->second);
        }
        for (auto& [placement, sums] : scope.placements) {
            if (remaining == 0) return;
            if (own && placement == child.placement) continue;
            take_from(sums);
        }
    };
    if (auto it = account.scopes.find(*child.scope); it != account.scopes.end()) take_from_scope(it->second, true);
    for (auto& [id, scope] : account.scopes) {
        if (remaining == 0) break;
        if (id == *child.scope) continue;
        take_from_scope(scope, false);
    }
    return remaining;
}

// Takes a child's share out of the account, cohort and scope tallies, then its observed share out
// of the two observed ones. An account whose tallies already disagree is marked and otherwise left
// alone; a child with no pending share skips that check.
void remove_pending_child(DomainAccount& account, const ReservationChild& child) {
    if (child.pending_share > 0 && !domain_account_is_consistent(account)) {
        account.mark_inconsistent();
        return;
    }
    // Clipped to what the cohort and the account really hold, so neither subtraction below can
    // wrap.
    uint64_t share = std::min(child.pending_share, entry_or_zero(account.cohort_pending, child.cohort));
    uint64_t take = std::min(share, account.pending_sum);
    if (take > 0) {
        account.pending_sum -= take;
        // The cohort's entry must exist here: without one `share`, and so `take`, would be 0.
        auto it = account.cohort_pending.find(child.cohort);
        // A cohort that reaches zero loses its entry; otherwise the map would keep growing, as
        // every reserve call without a named cohort brings a new cohort number.
        if ((it->second -= take) == 0) account.cohort_pending.erase(it);
        // An unscoped child never booked scope tallies, so it takes nothing from them.
        if (child.scope && spread_pending_over_scopes(account, child, take) > 0) account.mark_inconsistent();
    }
    uint64_t t = std::min(child.observed_pending_share, account.observed_pending_sum);
    account.observed_pending_sum -= t;
    if (t == 0) return;
    auto it = account.cohort_observed_pending.find(child.cohort);
    if (it == account.cohort_observed_pending.end()) {
        account.mark_inconsistent();
        return;
    }
    if (it->second <= t) {
        account.cohort_observed_pending.erase(it);
    } else {
        it->second -= t;
    }
}

// Takes committed bytes out of the account and, for a scoped child, its scope and placement. Each
// tally is checked before the first subtraction, so a mismatch marks the account but leaves the
// sums unchanged. Unlike the pending side, it does not search other scopes: the bytes must lie
// where apply_commit() put them.
void remove_committed_child(DomainAccount& account, const ReservationChild& child) {
    uint64_t b = child.committed_bytes;
    if (account.committed_sum < b) {
        account.mark_inconsistent();
        return;
    }
    if (!child.scope) {
        account.committed_sum -= b;
        return;
    }
    auto scope = account.scopes.find(*child.scope);
    if (scope == account.scopes.end() || scope->second.committed < b || scope->second.placements.empty()) {
        account.mark_inconsistent();
        return;
    }
    auto placement = scope->second.placements.find(child.placement);
    if (placement == scope->second.placements.end() || placement->second.committed < b) {
        account.mark_inconsistent();
        return;
    }
    account.committed_sum -= b;
    scope->second.committed -= b;
    placement->second.committed -= b;
}

// Adds bytes to one tally of the child's scope and placement; both or neither.
void add_scoped(DomainAccount& account, const ReservationChild& child, uint64_t bytes,
                uint64_t ScopeAccount::*scope_field, uint64_t PlacementSums::*placement_field) {
    if (!child.scope) return;
    ScopeAccount& scope = account.scopes[*child.scope];
    PlacementSums& sums = scope.placements[child.placement];
    auto a = checked_add(scope.*scope_field, bytes);
    auto b = checked_add(sums.*placement_field, bytes);
    if (!a || !b) {
        account.mark_inconsistent();
        return;
    }
    scope.*scope_field = *a;
    sums.*placement_field = *b;
}

// True when each tally that apply_commit() will reduce holds at least the child's share. It is
// asked first because remove_pending_child() clips: with 80 bytes booked against a share of 100 it
// would take 80 and not report the missing 20.
bool pending_child_is_covered(const DomainAccount& account, const ReservationChild& child) {
    uint64_t p = child.pending_share, o = child.observed_pending_share;
    if (p > 0 && child.scope) {
        auto scope = account.scopes.find(*child.scope);
        if (scope == account.scopes.end() || scope->second.pending < p || scope->second.placements.empty()) return false;
        auto placement = scope->second.placements.find(child.placement);
        if (placement == scope->second.placements.end() || placement->second.pending < p) return false;
    }
    if (account.pending_sum < p || account.observed_pending_sum < o) return false;
    if (entry_or_zero(account.cohort_pending, child.cohort) < p) return false;
    if (entry_or_zero(account.cohort_observed_pending, child.cohort) < o) return false;
    return true;
}

namespace {

bool gate_is_held(const DomainAccount& account, const ReservationChild& child) {
    return !child.holds_exclusive_gate || (account.exclusive_holder == child.cohort && account.exclusive_children > 0);
}

// Moves a validated pending child into the committed tallies.
void apply_commit(DomainAccount& account, ReservationChild& child, uint64_t amount) {
    // The callers have checked coverage, gate and the committed sum, so the addition below needs
    // no overflow test. The pending share leaves in full even when `amount` is smaller: a peak of
    // 500 that retains 300 lowers pending by 500 and raises committed by 300.
    remove_pending_child(account, child);
    account.committed_sum += amount;
    add_scoped(account, child, amount, &ScopeAccount::committed, &PlacementSums::committed);
    release_exclusive_gate(account, child);
    // Recorded because a later release takes exactly this amount out of the committed tallies.
    child.committed_bytes = amount;
}

const DomainMemorySnapshot kEmptySnapshot{};

DomainMemorySnapshot account_snapshot(const DomainAccount& a) {
    return {a.pending_sum, a.committed_sum, a.unreclaimable_sum, a.exclusive_children > 0, a.quarantined};
}

}  // namespace

// Computes the bytes already charged to the policy ceiling as one cohort sees it. Other cohorts'
// pending bytes count in full, its own only by their observed part less `credit`. With 500
// pending, 200 of them its own and 150 of those observed, a credit of 50, 300 committed and 10
// unreclaimable, usage is 300 + 100 + 300 + 10 = 710. The flag is false on overflow or when the
// cohort holds more than the account.
std::pair<bool, uint64_t> cohort_policy_usage(const DomainAccount& account, const ExecutionCohort& cohort,
                                              uint64_t credit) {
    uint64_t own_pending = entry_or_zero(account.cohort_pending, cohort);
    if (account.pending_sum < own_pending) return {false, 0};
    uint64_t own_observed = saturating_sub(entry_or_zero(account.cohort_observed_pending, cohort), credit);
    auto base = checked_add(account.committed_sum, account.unreclaimable_sum);
    if (base) base = checked_add(*base, own_observed);
    if (!base) return {false, 0};
    auto usage = checked_add(account.pending_sum - own_pending, *base);
    if (!usage) return {false, 0};
    return {true, *usage};
}

// Cross-checks the redundant tallies of one account and also fails when a sum overflows on the
// way. It changes nothing; marking the account is left to the caller.
bool domain_account_is_consistent(const DomainAccount& a) {
    auto sum_values = [](const std::map<ExecutionCohort, uint64_t>& map) -> std::optional<uint64_t> {
        uint64_t total = 0;
        for (const auto& [cohort, v] : map) {
            auto next = checked_add(total, v);
            if (!next) return std::nullopt;
            total = *next;
        }
        return total;
    };
    auto pending = sum_values(a.cohort_pending);
    if (!pending || *pending != a.pending_sum) return false;
    if (a.observed_pending_sum > a.pending_sum) return false;
    auto observed = sum_values(a.cohort_observed_pending);
    if (!observed || *observed != a.observed_pending_sum) return false;
    for (const auto& [cohort, v] : a.cohort_observed_pending) {
        auto it = a.cohort_pending.find(cohort);
        // A cohort with no pending entry may have an observed entry of zero, but nothing larger.
        if (it == a.cohort_pending.end() ? v != 0 : it->second < v) return false;
    }
    uint64_t all_pending = 0, all_committed = 0, all_unreclaimable = 0;
    for (const auto& [id, scope] : a.scopes) {
        uint64_t p = 0, c = 0, u = 0;
        for (const auto& [placement, sums] : scope.placements) {
            auto np = checked_add(p, sums.pending), nc = checked_add(c, sums.committed),
                 nu = checked_add(u, sums.unreclaimable);
            if (!np || !nc || !nu) return false;
            p = *np, c = *nc, u = *nu;
        }
        if (p != scope.pending || c != scope.committed || u != scope.unreclaimable) return false;
        auto ap = checked_add(all_pending, p), ac = checked_add(all_committed, c), au = checked_add(all_unreclaimable, u);
        if (!ap || !ac || !au) return false;
        all_pending = *ap, all_committed = *ac, all_unreclaimable = *au;
    }
    // Scopes may add up to less than the account, because unscoped reservations are booked on the
    // account alone. More would mean bytes that the account does not know.
    if (all_pending > a.pending_sum || all_committed > a.committed_sum || all_unreclaimable > a.unreclaimable_sum) {
        return false;
    }
    if (a.exclusive_children == 0 || !a.exclusive_holder) return a.exclusive_children == 0 && !a.exclusive_holder;
    // While bytes are pending, the holder must be among the cohorts that have an entry.
    return a.pending_sum == 0 || a.cohort_pending.contains(*a.exclusive_holder);
}

// Ends a quarantine left by a failed release once nothing is booked on the domain and a snapshot
// of one of the two accepted confidences shows free memory. Other causes, system memory or a held
// gate keep things as they are.
bool try_lift_domain_quarantine(DomainAccount& account, const MemoryDomain& domain, uint64_t free_bytes,
                                uint64_t total_bytes, ObservationConfidence confidence) {
    if (domain.is_system_memory() || account.quarantine_cause != QuarantineCause::ReleasedAfterFailure) return false;
    if (account.pending_sum != 0 || account.committed_sum != 0 || account.exclusive_children != 0) return false;
    if (confidence != ObservationConfidence::DeviceSnapshot && confidence != ObservationConfidence::WorkingSetBudget) {
        return false;
    }
    if (total_bytes == 0 || free_bytes == 0) return false;
    account.quarantined = false;
    account.quarantine_cause = QuarantineCause::None;
    account.unreclaimable_sum = 0;
    // Scopes are cleared with the account; leftovers there would add up to more than its zero and
    // fail the consistency check.
    for (auto& [id, scope] : account.scopes) {
        scope.unreclaimable = 0;
        for (auto& [placement, sums] : scope.placements) sums.unreclaimable = 0;
    }
    return true;
}

// The static is built once, on the first call, and shared by every caller. It lives in a
// shared_ptr because reserve_core() calls shared_from_this().
std::shared_ptr<ExecutionMemoryLedger> process_execution_memory_ledger() {
    static const std::shared_ptr<ExecutionMemoryLedger> ledger = std::make_shared<ExecutionMemoryLedger>();
    return ledger;
}

// Books several requests together or not at all: a refusal in one domain leaves no bytes booked in
// another. `placements[r]` belongs to `requests[r]`, and the reservations come back in that order.
// The lock covers both checking and booking, so no other call can take the room in between.
std::expected<std::vector<ExecutionMemoryReservation>, ExecutionMemoryError> ExecutionMemoryLedger::reserve_core(
    const std::vector<ReservationRequest>& requests, bool scoped, uint64_t scope_id,
    const std::vector<MemoryPlacement>& placements) {
    // Phase A: everything that needs no lock.
    if (placements.size() != requests.size()) {
        return std::unexpected(ExecutionMemoryError::numbers(K::PlacementSetMismatch, {requests.size(), placements.size()}));
    }
    if (!scoped) {
        for (const auto& p : placements) {
            if (p.form != MemoryPlacement::kUnplaced) {
                return std::unexpected(ExecutionMemoryError::simple(K::DiagnosticPlacementWithoutScope));
            }
        }
    }
    // Either every claim names the same cohort or none does: 7 and 7 pass, while 7 and 8, or 7 and
    // an unnamed claim, are refused in either order.
    std::optional<uint64_t> named;
    bool some_unnamed = false;
    for (const auto& request : requests) {
        for (const auto& claim : request) {
            if (!claim.cohort) {
                some_unnamed = true;
            } else if (named && *named != *claim.cohort) {
                return std::unexpected(ExecutionMemoryError::simple(K::MixedExecutionCohorts));
            } else {
                named = claim.cohort;
            }
            if (named && some_unnamed) return std::unexpected(ExecutionMemoryError::simple(K::MixedExecutionCohorts));
        }
    }
    // The first field is 0 for a named cohort and 1 for one numbered here, which keeps a named 5
    // apart from a generated 5. A generated number is used up even if the call is refused later.
    const ExecutionCohort cohort = named ? ExecutionCohort{0, *named} : ExecutionCohort{1, next_cohort_id_.fetch_add(1)};

    std::map<MemoryDomain, PartitionedCandidate> candidates;
    for (const auto& request : requests) {
        // Starts empty for each request: a domain may appear once per request, while several
        // requests may share it and are summed in merge_claim().
        std::vector<const MemoryDomain*> seen;
        seen.reserve(request.size());
        for (const auto& claim : request) {
            if (trim_unicode_whitespace(claim.resource_id).empty()) {
                return std::unexpected(ExecutionMemoryError::simple(K::EmptyResourceId));
            }
            if (claim.retained > claim.peak) {
                return std::unexpected(
                    ExecutionMemoryError::with_domain(K::InvalidDomainFootprint, claim.domain, {claim.peak, claim.retained}));
            }
            // Without an observed peak the full peak counts as observed, which is the stricter
            // reading.
            uint64_t observed = claim.observed_peak.value_or(claim.peak);
            if (observed > claim.peak) {
                return std::unexpected(
                    ExecutionMemoryError::with_domain(K::InvalidDomainFootprint, claim.domain, {claim.peak, observed}));
            }
            if (std::any_of(seen.begin(), seen.end(), [&](const MemoryDomain* d) { return *d == claim.domain; })) {
                return std::unexpected(ExecutionMemoryError::with_domain(K::DuplicateDomain, claim.domain));
            }
            seen.push_back(&claim.domain);
            if (claim.confidence == ObservationConfidence::Unknown) {
                return std::unexpected(
                    ExecutionMemoryError::with_domain(K::ObservationUnavailable, claim.domain, {}, claim.resource_id));
            }
            if (claim.total_bytes == 0) {
                return std::unexpected(ExecutionMemoryError::numbers(K::InvalidMemorySnapshot, {claim.free_bytes, 0}));
            }
            if (auto merged = merge_claim(candidates, claim, observed); !merged) return std::unexpected(merged.error());
        }
    }
    // Peaks summed by domain and placement for the placement overflow test in phase B. Two
    // requests of 100 and 50 bytes with equal placement on one domain make one entry of 150.
    std::map<std::pair<MemoryDomain, MemoryPlacement>, uint64_t> placement_table;
    for (size_t r = 0; r < requests.size(); ++r) {
        for (const auto& claim : requests[r]) {
            uint64_t& entry = placement_table[{claim.domain, placements[r]}];
            auto sum = add(entry, claim.peak, "scoped placement pending reservation sum");
            if (!sum) return std::unexpected(sum.error());
            entry = *sum;
        }
    }

    std::lock_guard lock(mutex_);
    // Phase B: every check, in domain order.
    static const DomainAccount kEmptyAccount{};
    // Booking starts after every domain has passed, so a return from this loop leaves no pending
    // bytes behind. A lifted quarantine or an inconsistency mark does outlast the refusal.
    for (const auto& [domain, c] : candidates) {
        if (!valid_basis_points(owned_fraction_basis_points_)) {
            return std::unexpected(ExecutionMemoryError::numbers(K::InvalidOwnedMemoryFraction, {owned_fraction_basis_points_}));
        }
        // Two limits apply: a share of the total, and the free bytes less a margin. With 1000
        // total, 9000 basis points, 700 free and a margin of 100 they are 900 and 600; a margin
        // above the free bytes gives 0.
        const uint64_t policy = policy_ceiling(c.min_total, owned_fraction_basis_points_);
        const uint64_t observed_ceiling = saturating_sub(c.min_free, reserve_margin_bytes_);
        auto found = accounts_.find(domain);
        const DomainAccount& a = found == accounts_.end() ? kEmptyAccount : found->second;
        // The lift changes the stored account, which `a` refers to, so the checks below already
        // see the cleared numbers.
        if (found != accounts_.end() && a.quarantined &&
            !try_lift_domain_quarantine(found->second, domain, c.min_free, c.min_total, c.confidence)) {
            return std::unexpected(ExecutionMemoryError::with_domain(K::DomainQuarantined, domain));
        }
        if (!domain_account_is_consistent(a)) {
            accounts_[domain].mark_inconsistent();
            return std::unexpected(ExecutionMemoryError::inconsistent(domain));
        }
        const uint64_t own_pending = entry_or_zero(a.cohort_pending, cohort);
        if (a.pending_sum < own_pending) return std::unexpected(ExecutionMemoryError::inconsistent(domain));
        // Refused when another cohort holds the gate, or when this candidate wants it while others
        // have pending bytes: 500 pending with 200 of its own means 300 belong to others.
        // ExclusiveHoldWait can retry this refusal.
        if ((a.exclusive_holder && *a.exclusive_holder != cohort) || (c.exclusive && a.pending_sum != own_pending)) {
            return std::unexpected(ExecutionMemoryError::with_domain(K::DomainHeldExclusively, domain,
                                                                     {a.pending_sum, a.exclusive_children}, c.label()));
        }
        auto [ok, usage] = cohort_policy_usage(a, cohort, 0);
        if (!ok) return std::unexpected(ExecutionMemoryError::inconsistent(domain));
        auto budget_error = [&](uint64_t available) {
            return std::unexpected(ExecutionMemoryError::with_domain(
                K::DeviceBudgetExceeded, domain,
                {c.peak_sum, available, a.pending_sum, a.committed_sum, a.unreclaimable_sum, policy, observed_ceiling},
                c.label()));
        };
        // The full peak must fit under the policy: with a ceiling of 900 and 500 used, 400 passes
        // and 401 is refused.
        const uint64_t policy_available = saturating_sub(policy, usage);
        if (c.peak_sum > policy_available) return budget_error(policy_available);
        // The observed peak must also fit the free-memory limit, less the observed bytes of every
        // pending reservation, the cohort's own included.
        const uint64_t observed_available = saturating_sub(observed_ceiling, a.observed_pending_sum);
        if (c.observed_peak_sum > observed_available) return budget_error(observed_available);
        if (!checked_add(a.pending_sum, c.peak_sum)) {
            return std::unexpected(ExecutionMemoryError::overflow("pending reservation sum"));
        }
        if (scoped) {
            if (auto scope = a.scopes.find(scope_id); scope != a.scopes.end()) {
                if (!checked_add(scope->second.pending, c.peak_sum)) {
                    return std::unexpected(ExecutionMemoryError::overflow("scoped pending reservation sum"));
                }
                for (const auto& [key, bytes] : placement_table) {
                    if (key.first != domain) continue;
                    auto sums = scope->second.placements.find(key.second);
                    if (sums != scope->second.placements.end() && !checked_add(sums->second.pending, bytes)) {
                        return std::unexpected(ExecutionMemoryError::overflow("scoped placement pending reservation sum"));
                    }
                }
            }
        }
        if (c.exclusive && !checked_add<uint32_t>(a.exclusive_children, c.child_count)) {
            return std::unexpected(ExecutionMemoryError::overflow("exclusive pending child sum"));
        }
    }

    // Phase C: book the candidates.
    struct Remaining {
        uint64_t peak, observed;
    };
    std::map<MemoryDomain, Remaining> remaining;
    for (const auto& [domain, c] : candidates) {
        DomainAccount& a = accounts_[domain];
        a.pending_sum += c.peak_sum;
        auto observed = checked_add(a.observed_pending_sum, c.observed_peak_sum);
        // The observed sum never exceeds the pending sum checked above.
        a.observed_pending_sum = observed.value_or(kMax);
        if (c.observed_peak_sum != 0) a.cohort_observed_pending[cohort] += c.observed_peak_sum;
        // The matching placement tallies follow in phase D; the lock spans both, so no other
        // thread sees a scope that disagrees with its placements.
        if (scoped) a.scopes[scope_id].pending += c.peak_sum;
        a.cohort_pending[cohort] += c.peak_sum;
        if (c.exclusive) {
            a.exclusive_holder = cohort;
            a.exclusive_children += c.child_count;
        }
        remaining.emplace(domain, Remaining{c.peak_sum, c.observed_peak_sum});
    }

    // Phase D: one reservation per request, one child per claim.
    std::vector<ExecutionMemoryReservation> out;
    out.reserve(requests.size());
    for (size_t r = 0; r < requests.size(); ++r) {
        std::vector<ReservationChild> children;
        children.reserve(requests[r].size());
        for (const auto& claim : requests[r]) {
            Remaining& left = remaining.at(claim.domain);
            // The candidate's sum came from these same claims, so the cut never bites: 500 goes to
            // children of 300 and 200 and ends at 0. The shares therefore add up to exactly what
            // was booked, and releasing them takes out the same amount.
            uint64_t share = std::min(left.peak, claim.peak);
            left.peak -= share;
            uint64_t observed_share = std::min(left.observed, claim.observed_peak.value_or(claim.peak));
            left.observed -= observed_share;
            if (scoped) accounts_[claim.domain].scopes[scope_id].placements[placements[r]].pending += share;
            // A child gets the gate if any claim on its domain was provisional, even when its own
            // was exact. That matches child_count, so the holder is cleared when the last child
            // lets go.
            children.push_back(ReservationChild{cohort, scoped ? std::optional<uint64_t>(scope_id) : std::nullopt,
                                                claim.resource_id, claim.domain, claim.peak, share, observed_share,
                                                claim.retained, 0, claim.peak, claim.provisional,
                                                candidates.at(claim.domain).exclusive, placements[r]});
        }
        // The reservation shares ownership of the ledger, since its destructor still has to update
        // the accounts.
        out.emplace_back(shared_from_this(), std::move(children));
    }
    return out;
}

std::expected<ExecutionMemoryReservation, ExecutionMemoryError> ExecutionMemoryLedger::reserve(
    const std::vector<DomainClaim>& claims, bool scoped, uint64_t scope_id, MemoryPlacement placement) {
    auto out = reserve_core({claims}, scoped, scope_id, {placement});
    if (!out) return std::unexpected(out.error());
    return std::move(out->front());
}

DomainMemorySnapshot ExecutionMemoryLedger::domain_snapshot(const MemoryDomain& domain) const {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(domain);
    return it == accounts_.end() ? kEmptySnapshot : account_snapshot(it->second);
}

std::map<MemoryDomain, DomainAccount> ExecutionMemoryLedger::accounts_copy() const {
    std::lock_guard lock(mutex_);
    return accounts_;
}

// A reservation without children has nothing to settle or release, so it starts as dropped, and
// commit() and reconcile() refuse it.
ExecutionMemoryReservation::ExecutionMemoryReservation(std::shared_ptr<ExecutionMemoryLedger> ledger,
                                                       std::vector<ReservationChild> children)
    : ledger_(std::move(ledger)),
      children_(std::move(children)),
      state_(children_.empty() ? ReservationState::Dropped : ReservationState::Pending) {}

ExecutionMemoryReservation::ExecutionMemoryReservation(ExecutionMemoryReservation&& other) noexcept
    : owner_lease_(std::move(other.owner_lease_)),
      ledger_(std::move(other.ledger_)),
      children_(std::move(other.children_)),
      state_(other.state_) {
    // The source's destructor still runs; left pending, it would enter drop() and use a ledger
    // pointer that has moved away.
    other.state_ = ReservationState::Dropped;
}

ExecutionMemoryReservation& ExecutionMemoryReservation::operator=(ExecutionMemoryReservation&& other) noexcept {
    if (this != &other) {
        // What the target held is released first, or its bytes would stay booked with no owner.
        // Without the self-test above, assigning a reservation to itself would release its live
        // booking.
        drop();
        owner_lease_ = std::move(other.owner_lease_);
        ledger_ = std::move(other.ledger_);
        children_ = std::move(other.children_);
        state_ = other.state_;
        other.state_ = ReservationState::Dropped;
    }
    return *this;
}

ExecutionMemoryReservation::~ExecutionMemoryReservation() { drop(); }

// Settles a reservation whose quotes are exact by booking each child's quoted retained bytes; a
// provisional child must go through reconcile(). The children are all tested before the first is
// changed, and a refusal leaves the reservation pending.
std::expected<void, ExecutionMemoryError> ExecutionMemoryReservation::commit() {
    if (state_ != ReservationState::Pending) return std::unexpected(ExecutionMemoryError::simple(K::NotPending));
    for (const auto& child : children_) {
        if (child.provisional) {
            return std::unexpected(ExecutionMemoryError::with_domain(K::ProvisionalQuoteNeedsReconciliation, child.domain,
                                                                     {}, child.resource_id));
        }
    }
    {
        // This block ends before publish_snapshots(), which locks the same mutex again for each
        // snapshot it reads.
        std::lock_guard lock(ledger_->mutex_);
        auto& accounts = ledger_->accounts_;
        for (const auto& child : children_) {
            auto it = accounts.find(child.domain);
            if (it == accounts.end()) return std::unexpected(ExecutionMemoryError::inconsistent(child.domain));
            if (!pending_child_is_covered(it->second, child) || !gate_is_held(it->second, child)) {
                it->second.mark_inconsistent();
                return std::unexpected(ExecutionMemoryError::inconsistent(child.domain));
            }
            if (!checked_add(it->second.committed_sum, child.quoted_retained)) {
                return std::unexpected(ExecutionMemoryError::overflow("committed reservation sum"));
            }
        }
        for (auto& child : children_) {
            apply_commit(accounts.at(child.domain), child, child.quoted_retained);
            if (child.phase) {
                child.phase->peak_commitment.raise(child.quoted_retained);
                child.phase->retained_commitment.raise(child.quoted_retained);
            }
        }
    }
    publish_snapshots();
    set_lease_states(2);
    state_ = ReservationState::Committed;
    return {};
}

// Settles a reservation with measured numbers, one observation per child. A provisional child may
// exceed its quote if it holds the gate, while an exact quote is a firm upper bound. No bytes move
// until every child has passed, so an error leaves the reservation pending for drop() or
// release_after_failure().
std::expected<void, ExecutionMemoryError> ExecutionMemoryReservation::reconcile(
    const std::vector<DomainMemoryObservation>& observations) {
    if (state_ != ReservationState::Pending) return std::unexpected(ExecutionMemoryError::simple(K::NotPending));
    if (observations.size() != children_.size()) {
        return std::unexpected(
            ExecutionMemoryError::numbers(K::ReconciliationDomainSetMismatch, {children_.size(), observations.size()}));
    }
    std::map<MemoryDomain, const DomainMemoryObservation*> by_domain;
    for (const auto& o : observations) {
        if (!by_domain.emplace(o.domain, &o).second) {
            return std::unexpected(ExecutionMemoryError::with_domain(K::DuplicateDomain, o.domain));
        }
    }
    const uint64_t margin = ledger_->reserve_margin_bytes_;
    const uint16_t bp = ledger_->owned_fraction_basis_points_;
    std::unique_lock lock(ledger_->mutex_);
    auto& accounts = ledger_->accounts_;
    for (auto& child : children_) {
        auto found = by_domain.find(child.domain);
        if (found == by_domain.end()) {
            return std::unexpected(ExecutionMemoryError::with_domain(K::ReconciliationMissingDomain, child.domain));
        }
        const DomainMemoryObservation& o = *found->second;
        if (o.actual_retained > o.actual_peak) {
            return std::unexpected(
                ExecutionMemoryError::with_domain(K::InvalidReconciliation, child.domain, {o.actual_peak, o.actual_retained}));
        }
        // Raised before the checks below can refuse, because release_after_failure() writes off
        // this amount for a pending child: quoted 500 and measured 620 makes 620 unreclaimable.
        child.reserved_peak = std::max(child.reserved_peak, o.actual_peak);
        if (child.provisional) {
            if (!child.holds_exclusive_gate) {
                return std::unexpected(
                    ExecutionMemoryError::with_domain(K::MissingExclusiveDomainGate, child.domain, {}, child.resource_id));
            }
        } else if (o.actual_peak > child.quoted_peak || o.actual_retained > child.quoted_retained) {
            return std::unexpected(ExecutionMemoryError::with_domain(
                K::QuoteInvariantViolated, child.domain,
                {child.quoted_peak, child.quoted_retained, o.actual_peak, o.actual_retained}));
        }
        if (o.confidence == ObservationConfidence::Unknown) {
            return std::unexpected(
                ExecutionMemoryError::with_domain(K::ObservationUnavailable, child.domain, {}, child.resource_id));
        }
        if (o.total_bytes == 0) {
            return std::unexpected(ExecutionMemoryError::numbers(K::InvalidMemorySnapshot, {o.free_bytes, o.total_bytes}));
        }
        if (!valid_basis_points(bp)) {
            return std::unexpected(ExecutionMemoryError::numbers(K::InvalidOwnedMemoryFraction, {bp}));
        }
        const uint64_t visible = std::min(o.free_bytes, o.total_bytes);
        const uint64_t observed_ceiling = saturating_sub(visible, margin);
        const uint64_t policy = policy_ceiling(o.total_bytes, bp);
        auto it = accounts.find(child.domain);
        if (it == accounts.end()) return std::unexpected(ExecutionMemoryError::inconsistent(child.domain));
        DomainAccount& a = it->second;
        if (a.quarantined) return std::unexpected(ExecutionMemoryError::with_domain(K::DomainQuarantined, child.domain));
        if (!pending_child_is_covered(a, child) || !gate_is_held(a, child)) {
            a.mark_inconsistent();
            return std::unexpected(ExecutionMemoryError::inconsistent(child.domain));
        }
        const uint64_t other_pending = a.pending_sum - child.pending_share;
        // The child's own observed share is credited, so it is not counted against the measured
        // peak that replaces it.
        auto [ok, usage] = cohort_policy_usage(a, child.cohort, child.observed_pending_share);
        if (!ok) return std::unexpected(ExecutionMemoryError::inconsistent(child.domain));
        const uint64_t owned_available = saturating_sub(policy, usage);
        // The measured peak must fit under the policy, while visible memory has only to cover the
        // others' observed bytes plus the margin: 100 and 50 need 150 visible. A child with a
        // measured peak of zero is exempt.
        if (o.actual_peak > 0) {
            uint64_t others_observed = saturating_sub(a.observed_pending_sum, child.observed_pending_share);
            uint64_t needed_visible = checked_add(others_observed, margin).value_or(kMax);
            if (o.actual_peak > owned_available || visible < needed_visible) {
                return std::unexpected(ExecutionMemoryError::with_domain(
                    K::PostAllocationBudgetExceeded, child.domain,
                    {o.actual_peak, o.actual_retained, owned_available, other_pending, observed_ceiling},
                    child.resource_id));
            }
        }
        if (!checked_add(a.committed_sum, o.actual_retained)) {
            return std::unexpected(ExecutionMemoryError::overflow("reconciled committed reservation sum"));
        }
    }
    // Nothing below can refuse any more. Children of one reservation have distinct domains, so
    // settling one does not upset the checks made for the next.
    for (auto& child : children_) {
        const DomainMemoryObservation& o = *by_domain.at(child.domain);
        apply_commit(accounts.at(child.domain), child, o.actual_retained);
        if (child.phase) {
            child.phase->peak_commitment.raise(o.actual_peak);
            child.phase->retained_commitment.raise(o.actual_retained);
        }
    }
    lock.unlock();
    publish_snapshots();
    set_lease_states(1);
    set_lease_states(2);
    state_ = ReservationState::Committed;
    return {};
}

// Swaps a pending reservation's quote for a fresh one without touching the ledger. The booked
// bytes stay, so the new numbers must fit the old peak: with 500 quoted, a fresh peak of 450 is
// accepted and 500 remain pending, while 501 is refused.
std::expected<void, ExecutionMemoryError> ExecutionMemoryReservation::rebind(const std::vector<DomainClaim>& claims) {
    if (claims.empty() && children_.empty()) return {};
    if (state_ != ReservationState::Pending) return std::unexpected(ExecutionMemoryError::simple(K::NotPending));
    if (claims.size() != children_.size()) {
        return std::unexpected(
            ExecutionMemoryError::numbers(K::ReconciliationDomainSetMismatch, {children_.size(), claims.size()}));
    }
    std::map<MemoryDomain, const DomainClaim*> by_domain;
    for (const auto& c : claims) {
        if (!by_domain.emplace(c.domain, &c).second) {
            return std::unexpected(ExecutionMemoryError::with_domain(K::DuplicateDomain, c.domain));
        }
    }
    for (const auto& child : children_) {
        auto found = by_domain.find(child.domain);
        if (found == by_domain.end()) {
            return std::unexpected(ExecutionMemoryError::with_domain(K::ReconciliationMissingDomain, child.domain));
        }
        const DomainClaim& claim = *found->second;
        if (child.quoted_peak < claim.peak || child.quoted_peak < claim.retained) {
            return std::unexpected(ExecutionMemoryError::with_domain(K::FreshQuoteExceedsChildReservation, child.domain,
                                                                     {child.quoted_peak, claim.peak, claim.retained},
                                                                     claim.resource_id));
        }
        // The gate is granted at reservation time and cannot be gained here.
        if (claim.provisional && !child.holds_exclusive_gate) {
            return std::unexpected(
                ExecutionMemoryError::with_domain(K::MissingExclusiveDomainGate, child.domain, {}, claim.resource_id));
        }
    }
    // A second loop, so a refused claim leaves every child with its old quote.
    for (auto& child : children_) {
        const DomainClaim& claim = *by_domain.at(child.domain);
        child.resource_id = claim.resource_id;
        child.quoted_retained = claim.retained;
        child.provisional = claim.provisional;
    }
    return {};
}

// Releases a booking whose memory may not have come back. The bytes move to unreclaimable, where
// they keep counting against the policy, and domains other than system memory are marked as
// released after a failure. A dropped or already released reservation is left alone.
void ExecutionMemoryReservation::release_after_failure() {
    if (state_ != ReservationState::Pending && state_ != ReservationState::Committed) return;
    {
        std::lock_guard lock(ledger_->mutex_);
        for (auto& child : children_) {
            DomainAccount& a = ledger_->accounts_[child.domain];
            // A committed child is written off at its committed bytes, a pending one at the
            // highest peak quoted or measured, as its allocation may have gone that far.
            uint64_t amount;
            if (state_ == ReservationState::Committed) {
                remove_committed_child(a, child);
                amount = child.committed_bytes;
            } else {
                remove_pending_child(a, child);
                release_exclusive_gate(a, child);
                amount = child.reserved_peak;
            }
            if (amount > 0) {
                a.unreclaimable_sum = checked_add(a.unreclaimable_sum, amount).value_or(kMax);
                add_scoped(a, child, amount, &ScopeAccount::unreclaimable, &PlacementSums::unreclaimable);
                if (child.phase) {
                    child.phase->peak_commitment.raise(amount);
                    child.phase->retained_commitment.raise(amount);
                }
            }
            if (!child.domain.is_system_memory()) a.mark_released_after_failure();
        }
    }
    // Must come before the leases are detached below, since publishing goes through them.
    publish_snapshots();
    set_lease_states(3);
    // The device may still hold the bytes: the records stay in the lease ledger.
    for (auto& child : children_) {
        if (child.domain_lease) child.domain_lease->detach();
        child.domain_lease.reset();
    }
    if (owner_lease_) owner_lease_->detach();
    owner_lease_.reset();
    // In this state the destructor's drop() does nothing, so the written-off bytes stay booked.
    state_ = ReservationState::ReleasedAfterFailure;
}

// Gives the booking back and leaves nothing unreclaimable. The state decides which tallies shrink,
// because the pending share and the gate are already gone after a commit. Once dropped, further
// calls return at once.
void ExecutionMemoryReservation::drop() {
    if (state_ != ReservationState::Pending && state_ != ReservationState::Committed) return;
    {
        std::lock_guard lock(ledger_->mutex_);
        for (const auto& child : children_) {
            DomainAccount& a = ledger_->accounts_[child.domain];
            if (state_ == ReservationState::Committed) {
                remove_committed_child(a, child);
            } else {
                remove_pending_child(a, child);
                release_exclusive_gate(a, child);
            }
        }
    }
    for (auto& child : children_) {
        child.domain_lease.reset();  // releases its record
        child.phase.reset();
    }
    owner_lease_.reset();
    state_ = ReservationState::Dropped;
}

void ExecutionMemoryReservation::set_lease_states(uint8_t state) {
    for (const auto& child : children_) {
        if (child.domain_lease) execution::set_attachment_outcome(*child.domain_lease, state);
    }
}

// Writes current tallies into the phase record of each leased child that already has a ledger
// view. The caller must not hold the mutex, as domain_snapshot() locks it.
void ExecutionMemoryReservation::publish_snapshots() {
    for (const auto& child : children_) {
        if (!child.domain_lease || !child.phase || !child.phase->ledger_view) continue;
        const DomainMemorySnapshot snapshot = domain_snapshot(child.domain);
        ExecutionPhaseRecord copy = *child.phase;
        copy.ledger_view = LedgerView{{true, snapshot.pending}, {true, snapshot.committed}, {true, snapshot.unreclaimable}};
        execution::update_attachment_phase(*child.domain_lease, std::move(copy));
    }
}

// Shows a scoped child just the bytes of its own scope and placement, while gate and quarantine
// describe the whole domain. An unscoped child sees the full account, and a domain this
// reservation does not hold reads as zeros.
DomainMemorySnapshot ExecutionMemoryReservation::domain_snapshot(const MemoryDomain& domain) const {
    auto child = std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.domain == domain; });
    if (child == children_.end()) return kEmptySnapshot;
    // Returns before the lock below, because the ledger's method takes the same mutex.
    if (!child->scope) return ledger_->domain_snapshot(domain);
    std::lock_guard lock(ledger_->mutex_);
    auto it = ledger_->accounts_.find(domain);
    if (it == ledger_->accounts_.end()) return kEmptySnapshot;
    DomainMemorySnapshot out{0, 0, 0, it->second.exclusive_children > 0, it->second.quarantined};
    if (auto scope = it->second.scopes.find(*child->scope); scope != it->second.scopes.end()) {
        if (auto sums = scope->second.placements.find(child->placement); sums != scope->second.placements.end()) {
            out.pending = sums->second.pending;
            out.committed = sums->second.committed;
            out.unreclaimable = sums->second.unreclaimable;
        }
    }
    return out;
}

}  // namespace vestral::memory_admission
