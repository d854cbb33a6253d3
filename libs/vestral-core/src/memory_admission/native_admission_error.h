#pragma once
// The errors of native memory admission: the admission error of a quote/plan/reserve round, the
// shape error of one transaction, and the error of the engine-owned allocation step after it.
#include <cstdint>
#include <optional>
#include <string>

#include "memory_admission/backend_memory_abi.h"
#include "memory_admission/execution_memory_error.h"
#include "memory_admission/memory_domain.h"

namespace vestral::memory_admission {

enum class RequestOwnership : uint8_t { EngineOwned, BackendPrivate };
const char* request_ownership_name(RequestOwnership ownership);

enum class NativeMemoryTransactionErrorKind : uint8_t {
    NoRequests,
    MixedOwnership,
    UnsupportedRequestKind,
    StandaloneOwnerSpansGroups,
    OwnershipMismatch,
};

struct NativeMemoryTransactionError {
    NativeMemoryTransactionErrorKind kind = NativeMemoryTransactionErrorKind::NoRequests;
    uint64_t value = 0;  // the unsupported kind or the group count
    RequestOwnership required = RequestOwnership::EngineOwned, received = RequestOwnership::EngineOwned;
    std::string to_string() const;
};

enum class NativeAdmissionErrorKind : uint8_t {
    BackendMemoryAbi,
    ExecutionMemory,
    Transaction,
    CanceledAtDomainGate,
    PartitionedReservationMismatch,
    OpaqueDriverHeadroomRequired,
    EmptyGroupId,
    DuplicateGroupId,
    NoFreshStats,
    StaleQuote,
    IncompatibleClaimLayout,
    IncompatibleStatsLayout,
    MissingRequestSemantics,
    InvalidConfidenceFlags,
    ProvisionalEstimateSpansDomains,
    UnpricedResidualUncertainty,
    UnsupportedDomainKind,
    DeviceHeapWithoutIdentity,
    NoFreshStatsForDomain,
    NoLiveBudget,
    InvalidHeapStats,
    UnhealthyBackend,
    UnknownHealth,
    PostAllocationDomainMissing,
    ArithmeticOverflow,
};

struct NativeMemoryAdmissionError {
    NativeAdmissionErrorKind kind = NativeAdmissionErrorKind::EmptyGroupId;
    std::string text;  // the group id, or the overflow label
    // The variant's numbers in the order of its text; signed values are stored as their bits.
    uint64_t a = 0, b = 0, c = 0, d = 0;
    MemoryDomain domain = MemoryDomain::system_memory();
    BackendMemoryAbiError abi{};
    ExecutionMemoryError memory{};
    NativeMemoryTransactionError transaction{};

    std::string to_string() const;
    // Device faults are always noted with class 2.
    bool device_fault() const;

    static NativeMemoryAdmissionError from_abi(BackendMemoryAbiError e) {
        return {.kind = NativeAdmissionErrorKind::BackendMemoryAbi, .abi = e};
    }
    static NativeMemoryAdmissionError from_memory(ExecutionMemoryError e) {
        return {.kind = NativeAdmissionErrorKind::ExecutionMemory, .memory = std::move(e)};
    }
    static NativeMemoryAdmissionError from_transaction(NativeMemoryTransactionError e) {
        return {.kind = NativeAdmissionErrorKind::Transaction, .transaction = e};
    }
    static NativeMemoryAdmissionError group(NativeAdmissionErrorKind kind, std::string id, uint64_t a = 0,
                                            uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
        return {.kind = kind, .text = std::move(id), .a = a, .b = b, .c = c, .d = d};
    }
    static NativeMemoryAdmissionError overflow(std::string label) {
        return {.kind = NativeAdmissionErrorKind::ArithmeticOverflow, .text = std::move(label)};
    }
};

}  // namespace vestral::memory_admission
