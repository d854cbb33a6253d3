/*
 * Turns the error records of memory admission into display text and, for admission failures, into
 * the graph error of a stage. Each to_string switches on the record's kind and reads just the
 * fields that kind fills, so whoever builds a record must set kind and payload together. Nested
 * errors are rendered by their own to_string, or arrive already rendered in cause or text.
 * note_admission_failure sits on top: it renders the error, decides whether it is a device fault,
 * notes it if needed and wraps the text.
 */
#include "memory_admission/admission_errors.h"

#include <fmt/format.h>
#include <ggml-ext.h>
#include <ggml.h>

#include "runtime_vocabulary/stage_failure.h"

namespace vestral::memory_admission {

namespace {
// The outcome is optional in the records that carry it; a null pointer is shown as None, so the
// messages keep their shape without one.
std::string outcome_form(const std::shared_ptr<const BackendTerminalOutcome>& o) {
    return o ? debug_form(*o) : std::string("None");
}
}  // namespace

const char* ownership_display(RequestOwnership ownership) {
    return ownership == RequestOwnership::EngineOwned ? "engine-owned" : "backend-private";
}

std::string NativeMemoryTransactionError::to_string() const {
    switch (kind) {
        case Kind::NoRequests: return "native memory allocation transaction contains no requests";
        case Kind::MixedOwnership: return "native memory allocation transaction mixes engine-owned and GRAPH_PRIVATE requests";
        // value has two meanings, set by kind: the offending request kind here, the number of
        // quote groups in the next case.
        case Kind::UnsupportedRequestKind:
            return fmt::format("native memory allocation transaction contains unsupported request kind {}", value);
        case Kind::StandaloneOwnerSpansGroups:
            return fmt::format(
                "one standalone native owner cannot span {} backend quote groups; use an owner-attached transaction", value);
        case Kind::OwnershipMismatch:
            return fmt::format("native memory transaction requires {} requests but received {}", ownership_display(required),
                               ownership_display(received));
    }
    return {};
}

std::string NativeMemoryAdmissionError::to_string() const {
    const auto& v = values;
    // The values are kept signed for the two signed codes; every other one is an unsigned figure.
    auto u = [&](int i) { return static_cast<uint64_t>(v[i]); };
    // A second name for text, which holds the group id in the messages below that name a group.
    // For BackendMemoryAbi the same field is the whole message, and for ArithmeticOverflow it is
    // the label of the sum that failed.
    const std::string& group = text;
    switch (kind) {
        case Kind::BackendMemoryAbi: return text;
        // A record whose kind promises a nested error but has none gives an empty string instead
        // of reading an empty optional. The transaction and domain payloads are treated alike.
        case Kind::ExecutionMemory: return execution ? execution->to_string() : std::string();
        case Kind::Transaction: return transaction ? transaction->to_string() : std::string();
        case Kind::CanceledAtDomainGate: return "native memory admission was canceled while waiting for a provisional domain gate";
        case Kind::PartitionedReservationMismatch:
            return fmt::format("partitioned native reservation set mismatch: expected={}, actual={}", u(0), u(1));
        case Kind::OpaqueDriverHeadroomRequired:
            return fmt::format(
                "native memory backend group '{}' requires non-zero physical-domain headroom for opaque driver costs", group);
        case Kind::EmptyGroupId: return "native memory backend group id must not be empty";
        case Kind::DuplicateGroupId: return fmt::format("native memory backend group id '{}' appears more than once", group);
        case Kind::NoFreshStats: return fmt::format("native memory backend group '{}' returned no fresh stats", group);
        // The slots of values are positional, and the code that builds the error must fill them in
        // the order read here: quote generation 7 in slot 0 and statistics generation 8 in slot 1
        // read as a quote at 7 against fresh stats at 8.
        case Kind::StaleQuote:
            return fmt::format("native memory backend group '{}' quote is stale: quote generation {}, fresh stats generation {}",
                               group, u(0), u(1));
        case Kind::IncompatibleClaimLayout:
            return fmt::format("native memory backend group '{}' returned an incompatible claim layout", group);
        case Kind::IncompatibleStatsLayout:
            return fmt::format("native memory backend group '{}' returned an incompatible stats layout", group);
        case Kind::MissingRequestSemantics:
            return fmt::format("native memory backend group '{}' has no phase/lifetime semantics for request {}", group, u(0));
        case Kind::InvalidConfidenceFlags:
            // Cut to 32 bits before printing, so the flags come out as eight hex digits: 5 is
            // shown as 0x00000005.
            return fmt::format("native memory claim has invalid confidence flags 0x{:08x}", static_cast<uint32_t>(v[0]));
        case Kind::ProvisionalEstimateSpansDomains:
            return fmt::format(
                "native memory backend group '{}' has a provisional aggregate estimate spanning {} possible domains", group, u(0));
        case Kind::UnpricedResidualUncertainty:
            return fmt::format("native memory backend group '{}' has unpriced residual uncertainty: flags=0x{:08x}, requests={}",
                               group, static_cast<uint32_t>(v[0]), u(1));
        case Kind::UnsupportedDomainKind: return fmt::format("native memory domain kind {} is unsupported", v[0]);
        case Kind::DeviceHeapWithoutIdentity:
            return fmt::format("device-local native memory heap {} has no canonical physical-device identity", v[0]);
        case Kind::NoFreshStatsForDomain:
            return fmt::format("native memory backend group '{}' has no fresh stats for {}", group,
                               domain ? domain->display() : std::string());
        case Kind::NoLiveBudget:
            return fmt::format("native memory backend group '{}' cannot report a live budget for heap {}", group, v[0]);
        case Kind::InvalidHeapStats:
            return fmt::format("native memory backend group '{}' returned invalid stats for heap {}", group, v[0]);
        // Status and native error are printed signed, so a native code of -4 stays -4, while the
        // health and the quarantine generation go through the unsigned view.
        case Kind::UnhealthyBackend:
            return fmt::format(
                "native memory backend group '{}' is unhealthy: health={}, status={}, native_error={}, quarantine_generation={}",
                group, u(0), v[1], v[2], u(3));
        case Kind::UnknownHealth: return fmt::format("native memory backend group '{}' returned unknown health {}", group, v[0]);
        case Kind::PostAllocationDomainMissing:
            return fmt::format("post-allocation stats are missing physical domain {}", domain ? domain->display() : std::string());
        case Kind::ArithmeticOverflow: return fmt::format("native memory admission arithmetic overflowed during {}", text);
    }
    // Reached only if kind holds a value outside the enum. The switch has no default, which lets a
    // compiler warn when a new kind is added without a message.
    return {};
}

ggml_runtime::GgmlCpuGraphError note_admission_failure(const char* stage, const NativeMemoryAdmissionError& error, bool record) {
    using Kind = NativeMemoryAdmissionError::Kind;
    // Returns before anything is noted, even with record set, so a canceled wait leaves no stage
    // failure behind.
    if (error.kind == Kind::CanceledAtDomainGate) {
        return ggml_runtime::graph_error::simple(ggml_runtime::GraphErrorKind::ComputeCanceled);
    }
    std::string detail = error.to_string();
    // A device fault shows up in three ways: a failed interface call whose status says the device
    // is lost or the backend poisoned, a ledger refusal for a quarantined domain, or statistics
    // reporting quarantined or lost health. An empty abi_operation_status compares unequal to both
    // codes, so interface errors without a status do not count.
    const bool device_fault =
        (error.kind == Kind::BackendMemoryAbi &&
         (error.abi_operation_status == GGML_STATUS_DEVICE_LOST || error.abi_operation_status == GGML_STATUS_BACKEND_POISONED)) ||
        (error.kind == Kind::ExecutionMemory && error.execution &&
         error.execution->kind == ExecutionMemoryErrorKind::DomainQuarantined) ||
        (error.kind == Kind::UnhealthyBackend &&
         (error.values[0] == GGML_DEVICE_HEALTH_QUARANTINED || error.values[0] == GGML_DEVICE_HEALTH_LOST));
    // Must come before the return below, which moves detail away.
    if (device_fault || record) ggml_runtime::note_stage_failure(detail, stage, device_fault ? 2 : 0);
    return ggml_runtime::graph_error::physical_memory_admission(stage, std::move(detail));
}

// cause already holds the rendered inner error, so a transaction failure passes through unchanged
// and the other cases put the failed step in front of it. AlreadyQuarantined has no inner error
// and ignores cause.
std::string BackendPrivateReservationError::to_string() const {
    switch (kind) {
        case Kind::Transaction: return cause;
        case Kind::ReserveFailed:
            return fmt::format("native backend-private reserve failed for group '{}' (outcome={}): {}", group_id,
                               outcome_form(outcome), cause);
        case Kind::PostAllocationStatsFailed:
            return fmt::format("post-allocation backend-private stats failed and the reservation was quarantined: {}", cause);
        case Kind::BrokerReconciliationFailed:
            return fmt::format("backend-private broker reconciliation failed and the reservation was quarantined: {}", cause);
        case Kind::AlreadyQuarantined: return "backend-private memory lease is already quarantined";
    }
    return {};
}

// Every message but the transaction's includes the backend's terminal outcome; the group id
// appears only for quote-token validation.
std::string NativeAllocationError::to_string() const {
    switch (kind) {
        case Kind::Transaction: return cause;
        case Kind::QuoteTokenValidationFailed:
            return fmt::format("native quote-token validation failed for group '{}' (outcome={}): {}", group_id,
                               outcome_form(outcome), cause);
        case Kind::CommitFailed: return fmt::format("native allocation commit failed (outcome={}): {}", outcome_form(outcome), cause);
        case Kind::PostAllocationStatsFailed:
            return fmt::format("post-allocation native memory stats failed (outcome={}): {}", outcome_form(outcome), cause);
        case Kind::BrokerCommitFailed:
            return fmt::format("native memory broker commit failed (outcome={}): {}", outcome_form(outcome), cause);
    }
    return {};
}

// Differs from the standalone form above in what it shows: the commit failure tells whether the
// memory was quarantined, and the two failures after the commit say so in fixed words and leave
// the outcome out.
std::string fmt_native_allocation_error(const OwnerAttachedAllocationError& e) {
    using K = OwnerAttachedAllocationError::Kind;
    switch (e.kind) {
        case K::Transaction: return e.cause;
        case K::QuoteTokenValidationFailed:
            return fmt::format("native quote-token validation failed for owner group '{}' (outcome={}): {}", e.group_id,
                               outcome_form(e.outcome), e.cause);
        case K::CommitFailed:
            return fmt::format("native owner-attached allocation commit failed (quarantined={}): {} (scheduler terminal outcome={})",
                               e.quarantined, e.cause, outcome_form(e.outcome));
        case K::PostAllocationStatsFailed: return "owner-attached post-allocation stats failed and were quarantined: " + e.cause;
        case K::BrokerCommitFailed: return "owner-attached broker commit failed and was quarantined: " + e.cause;
    }
    // Falls back to the carried text for a kind outside the enum, where the other renderers return
    // an empty string.
    return e.cause;
}

std::string OwnerAttachedAllocationError::to_string() const { return fmt_native_allocation_error(*this); }

}  // namespace vestral::memory_admission
