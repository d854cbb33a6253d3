/*
 * Turns the error values of native memory admission into message text and decides which of them
 * count as a device fault. Each error is a flat record with a kind and shared slots, so the kind
 * alone tells which slots carry meaning and how their numbers are read. An admission error that
 * wraps another error hands both questions on to it, or reads that error's own kind. Nothing here
 * changes state, so the functions can be called in any order.
 */
#include "memory_admission/native_admission_error.h"

#include <fmt/format.h>

namespace vestral::memory_admission {

// Works as a two-way test, so a value other than EngineOwned reads as "backend-private".
const char* request_ownership_name(RequestOwnership ownership) {
    return ownership == RequestOwnership::EngineOwned ? "engine-owned" : "backend-private";
}

// Only some kinds read a slot: value is a request kind in one message and a group count in
// another, while an ownership mismatch reads required and received and ignores value.
std::string NativeMemoryTransactionError::to_string() const {
    using K = NativeMemoryTransactionErrorKind;
    // The switch has no default, which lets a compiler that checks enum switches point out a newly
    // added kind without a message.
    switch (kind) {
        case K::NoRequests: return "native memory allocation transaction contains no requests";
        case K::MixedOwnership: return "native memory allocation transaction mixes engine-owned and GRAPH_PRIVATE requests";
        case K::UnsupportedRequestKind:
            return fmt::format("native memory allocation transaction contains unsupported request kind {}", value);
        case K::StandaloneOwnerSpansGroups:
            return fmt::format(
                "one standalone native owner cannot span {} backend quote groups; use an owner-attached transaction", value);
        case K::OwnershipMismatch:
            return fmt::format("native memory transaction requires {} requests but received {}",
                               request_ownership_name(required), request_ownership_name(received));
    }
    // Reached only when kind holds a number outside the enumerators; the message is then empty.
    return {};
}

// The order in which a caller fills a to d must match the placeholders of its kind, because the
// slots are untyped and a swap would still compile. A stale quote with a=7 and b=9 reads "quote
// generation 7, fresh stats generation 9".
std::string NativeMemoryAdmissionError::to_string() const {
    using K = NativeAdmissionErrorKind;
    // For most kinds the text slot is the group id, hence the short alias; the overflow message
    // uses the same slot as the label of the failed calculation.
    const std::string& g = text;
    switch (kind) {
        // The first three kinds add no prefix, so the wrapped error's text is the whole message.
        case K::BackendMemoryAbi: return abi.to_string();
        case K::ExecutionMemory: return memory.to_string();
        case K::Transaction: return transaction.to_string();
        case K::CanceledAtDomainGate: return "native memory admission was canceled while waiting for a provisional domain gate";
        case K::PartitionedReservationMismatch:
            return fmt::format("partitioned native reservation set mismatch: expected={}, actual={}", a, b);
        case K::OpaqueDriverHeadroomRequired:
            return fmt::format("native memory backend group '{}' requires non-zero physical-domain headroom for opaque driver costs", g);
        case K::EmptyGroupId: return "native memory backend group id must not be empty";
        case K::DuplicateGroupId: return fmt::format("native memory backend group id '{}' appears more than once", g);
        case K::NoFreshStats: return fmt::format("native memory backend group '{}' returned no fresh stats", g);
        case K::StaleQuote:
            return fmt::format("native memory backend group '{}' quote is stale: quote generation {}, fresh stats generation {}", g, a, b);
        case K::IncompatibleClaimLayout: return fmt::format("native memory backend group '{}' returned an incompatible claim layout", g);
        case K::IncompatibleStatsLayout: return fmt::format("native memory backend group '{}' returned an incompatible stats layout", g);
        case K::MissingRequestSemantics:
            return fmt::format("native memory backend group '{}' has no phase/lifetime semantics for request {}", g, a);
        // Flags print as eight zero-padded hex digits, so a=5 gives 0x00000005.
        case K::InvalidConfidenceFlags: return fmt::format("native memory claim has invalid confidence flags 0x{:08x}", a);
        case K::ProvisionalEstimateSpansDomains:
            return fmt::format("native memory backend group '{}' has a provisional aggregate estimate spanning {} possible domains", g, a);
        case K::UnpricedResidualUncertainty:
            return fmt::format("native memory backend group '{}' has unpriced residual uncertainty: flags=0x{:08x}, requests={}", g, a, b);
        case K::UnsupportedDomainKind: return fmt::format("native memory domain kind {} is unsupported", a);
        case K::DeviceHeapWithoutIdentity:
            return fmt::format("device-local native memory heap {} has no canonical physical-device identity", a);
        case K::NoFreshStatsForDomain:
            return fmt::format("native memory backend group '{}' has no fresh stats for {}", g, domain.display());
        case K::NoLiveBudget: return fmt::format("native memory backend group '{}' cannot report a live budget for heap {}", g, a);
        case K::InvalidHeapStats: return fmt::format("native memory backend group '{}' returned invalid stats for heap {}", g, a);
        case K::UnhealthyBackend:
            // Status and native error are signed values kept as unsigned bits, and the casts bring
            // the sign back: a status of -1 stored in b as 0xffffffffffffffff prints as -1. Health
            // and quarantine generation stay unsigned.
            return fmt::format(
                "native memory backend group '{}' is unhealthy: health={}, status={}, native_error={}, quarantine_generation={}", g,
                a, static_cast<int32_t>(b), static_cast<int64_t>(c), d);
        case K::UnknownHealth: return fmt::format("native memory backend group '{}' returned unknown health {}", g, a);
        case K::PostAllocationDomainMissing: return fmt::format("post-allocation stats are missing physical domain {}", domain.display());
        case K::ArithmeticOverflow: return fmt::format("native memory admission arithmetic overflowed during {}", text);
    }
    return {};
}

// Kinds not listed here, such as a stale quote or an overflow, are refusals that do not blame the
// device.
bool NativeMemoryAdmissionError::device_fault() const {
    switch (kind) {
        case NativeAdmissionErrorKind::BackendMemoryAbi: return abi.device_fault();
        case NativeAdmissionErrorKind::ExecutionMemory: return memory.kind == ExecutionMemoryErrorKind::DomainQuarantined;
        // For this kind a holds the health number printed by to_string, so the meaning of a
        // depends on the kind having been checked first. Health 2 or 3 is a fault; other values
        // are not.
        case NativeAdmissionErrorKind::UnhealthyBackend: return a == 2 || a == 3;
        default: return false;
    }
}

}  // namespace vestral::memory_admission
