/*
 * Turns a memory error into one line of text by switching on its kind. The cases share the text,
 * the domain's display name and the number array, whose slots mean something different for each
 * kind. Their positions form a contract with the code that builds the error: a number passed in
 * another order still compiles but prints under the wrong label.
 */
#include "memory_admission/execution_memory_error.h"

#include <fmt/format.h>

namespace vestral::memory_admission {

namespace {

// Tells a missing number from a zero: 0 prints as "Some(0)" and an empty value as "None".
std::string optional_number(const std::optional<uint64_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

std::string ExecutionMemoryError::to_string() const {
    using K = ExecutionMemoryErrorKind;
    const auto& v = values;
    // Computed once for all cases, including those that print no domain and leave it unused.
    const std::string d = domain.display();
    // There is no default case, so a compiler with switch warnings on can report a kind that has
    // no message.
    switch (kind) {
        case K::EmptyPhysicalDeviceKey: return "physical device key must not be empty";
        case K::EmptyResourceId: return "memory resource id must not be empty";
        case K::NoLiveExecutionPhase: return fmt::format("memory resource '{}' has no live execution phase", text);
        case K::InvalidMemorySnapshot:
            return fmt::format("memory snapshot is invalid: free_bytes={}, total_bytes={}", v[0], v[1]);
        case K::InvalidOwnedMemoryFraction:
            return fmt::format("device owned-memory fraction is invalid: basis_points={}", v[0]);
        // The only message fed from the two optional members: a peak of 500 with no retained value
        // prints "peak=Some(500), retained=None".
        case K::InvalidIncrementalCommitment:
            return fmt::format("memory resource '{}' has invalid incremental commitment: peak={}, retained={}", text,
                               optional_number(optional_peak), optional_number(optional_retained));
        case K::InvalidDomainFootprint:
            return fmt::format("memory domain {} has an invalid footprint: peak={}, retained={}", d, v[0], v[1]);
        case K::DuplicateDomain: return fmt::format("memory domain {} appears more than once in one atomic operation", d);
        case K::MixedExecutionCohorts: return "one atomic memory reservation mixed distinct execution cohorts";
        // The ledger passes the number of requests as expected and of placements as actual, so 2
        // requests with 1 placement print "expected=2, actual=1".
        case K::PlacementSetMismatch:
            return fmt::format("memory reservation placement set mismatch: expected={}, actual={}", v[0], v[1]);
        case K::DiagnosticPlacementWithoutScope: return "a diagnostic memory placement requires an execution-service scope";
        case K::CapacityUnproven: return fmt::format("memory capacity is unproven for resource '{}'", text);
        case K::ObservationUnavailable:
            return fmt::format("memory observation is unavailable for {} while reserving '{}'", d, text);
        case K::DomainQuarantined: return fmt::format("memory domain {} is quarantined after a terminal device failure", d);
        // ExclusiveHoldWait retries this kind and no other; pending and exclusive_children
        // describe the domain's account at the moment of refusal.
        case K::DomainHeldExclusively:
            return fmt::format(
                "memory domain {} is held exclusively by another provisional candidate while reserving '{}': "
                "pending={}, exclusive_children={}",
                d, text, v[0], v[1]);
        // `requested` is the summed peak, and `available` is the room left under whichever limit
        // refused, the policy or the observed one.
        case K::DeviceBudgetExceeded:
            return fmt::format(
                "device memory budget exceeded for {} while reserving '{}': requested={}, available={}, pending={}, "
                "committed={}, unreclaimable={}, policy_ceiling={}, observed_ceiling={}",
                d, text, v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
        case K::ProvisionalQuoteNeedsReconciliation:
            return fmt::format("provisional memory quote for {} ('{}') requires post-allocation reconciliation", d, text);
        case K::MissingExclusiveDomainGate:
            return fmt::format("provisional memory reservation for {} ('{}') is missing its exclusive domain gate", d, text);
        case K::ReconciliationDomainSetMismatch:
            return fmt::format("memory reconciliation domain set mismatch: expected={}, actual={}", v[0], v[1]);
        case K::ReconciliationMissingDomain: return fmt::format("memory reconciliation is missing domain {}", d);
        case K::InvalidReconciliation:
            return fmt::format("memory reconciliation for {} is invalid: actual_peak={}, actual_retained={}", d, v[0], v[1]);
        case K::QuoteInvariantViolated:
            return fmt::format(
                "backend memory quote invariant was violated for {}: quoted_peak={}, quoted_retained={}, "
                "actual_peak={}, actual_retained={}",
                d, v[0], v[1], v[2], v[3]);
        case K::FreshQuoteExceedsChildReservation:
            return fmt::format(
                "fresh native quote for {} ('{}') exceeds its atomic child reservation: reserved_peak={}, "
                "rebound_peak={}, rebound_retained={}",
                d, text, v[0], v[1], v[2]);
        case K::PostAllocationBudgetExceeded:
            return fmt::format(
                "post-allocation memory budget exceeded for {} ('{}'): peak={}, retained={}, owned_available={}, "
                "other_pending={}, observed_ceiling={}",
                d, text, v[0], v[1], v[2], v[3], v[4]);
        case K::LedgerInconsistent: return fmt::format("memory reservation ledger is inconsistent for {}", d);
        case K::NotPending: return "memory reservation is not pending and cannot be committed";
        // Here `text` names a sum, not a resource: "pending reservation sum" gives "memory
        // planning arithmetic overflowed during pending reservation sum".
        case K::ArithmeticOverflow: return fmt::format("memory planning arithmetic overflowed during {}", text);
    }
    // Reached only for a value outside the enumerators, since each of them returns above.
    return {};
}

}  // namespace vestral::memory_admission
