/*
 * One flat record carries every failure: `kind` picks the message, while text, domain and numbers
 * fill its placeholders, and unused fields keep their defaults. The factory functions set just the
 * fields they are given and to_string() reads them back, so a caller must pass the numbers in the
 * order the message prints them.
 */
#pragma once
// The error of every execution-memory ledger operation; its display text is the user-visible one.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "memory_admission/memory_domain.h"

namespace vestral::memory_admission {

// A new kind needs its own case in to_string(); without one its text would be empty.
enum class ExecutionMemoryErrorKind : uint8_t {
    EmptyPhysicalDeviceKey,
    EmptyResourceId,
    NoLiveExecutionPhase,
    InvalidMemorySnapshot,
    InvalidOwnedMemoryFraction,
    InvalidIncrementalCommitment,
    InvalidDomainFootprint,
    DuplicateDomain,
    MixedExecutionCohorts,
    PlacementSetMismatch,
    DiagnosticPlacementWithoutScope,
    CapacityUnproven,
    ObservationUnavailable,
    DomainQuarantined,
    DomainHeldExclusively,
    DeviceBudgetExceeded,
    ProvisionalQuoteNeedsReconciliation,
    MissingExclusiveDomainGate,
    ReconciliationDomainSetMismatch,
    ReconciliationMissingDomain,
    InvalidReconciliation,
    QuoteInvariantViolated,
    FreshQuoteExceedsChildReservation,
    PostAllocationBudgetExceeded,
    LedgerInconsistent,
    NotPending,
    ArithmeticOverflow,
};

struct ExecutionMemoryError {
    ExecutionMemoryErrorKind kind = ExecutionMemoryErrorKind::NotPending;
    // The resource id, or the overflow label of `ArithmeticOverflow`.
    std::string text;
    // Errors built without a domain keep this default, so read it only for kinds whose message
    // prints a domain.
    MemoryDomain domain = MemoryDomain::system_memory();
    // The variant's numbers in the order of its display text.
    std::array<uint64_t, 7> values{};
    // `InvalidIncrementalCommitment` only.
    std::optional<uint64_t> optional_peak, optional_retained;

    std::string to_string() const;

    static ExecutionMemoryError simple(ExecutionMemoryErrorKind kind) { return {.kind = kind}; }
    static ExecutionMemoryError with_resource(ExecutionMemoryErrorKind kind, std::string resource) {
        return {.kind = kind, .text = std::move(resource)};
    }
    static ExecutionMemoryError with_domain(ExecutionMemoryErrorKind kind, MemoryDomain domain,
                                            std::array<uint64_t, 7> values = {}, std::string resource = {}) {
        return {.kind = kind, .text = std::move(resource), .domain = std::move(domain), .values = values};
    }
    // Numbers left out become zero: {300, 200} fills values[0] and values[1] and leaves the other
    // five at 0.
    static ExecutionMemoryError numbers(ExecutionMemoryErrorKind kind, std::array<uint64_t, 7> values) {
        return {.kind = kind, .values = values};
    }
    // `label` names the failed sum, not a resource, although both travel in `text`.
    static ExecutionMemoryError overflow(std::string label) {
        return with_resource(ExecutionMemoryErrorKind::ArithmeticOverflow, std::move(label));
    }
    static ExecutionMemoryError inconsistent(MemoryDomain domain) {
        return with_domain(ExecutionMemoryErrorKind::LedgerInconsistent, std::move(domain));
    }
};

}  // namespace vestral::memory_admission
