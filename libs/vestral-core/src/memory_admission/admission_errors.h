#pragma once
// The errors of native memory admission, each with its display text. Errors of the backend memory
// interface and of the graph layer are carried as their display texts.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "ggml_runtime/graph_error.h"
#include "memory_admission/admission_vocabulary.h"
#include "memory_admission/execution_memory_error.h"

namespace vestral::memory_admission {

enum class RequestOwnership : uint8_t { EngineOwned, BackendPrivate };
const char* ownership_display(RequestOwnership ownership);

struct NativeMemoryTransactionError {
    enum class Kind : uint8_t { NoRequests, MixedOwnership, UnsupportedRequestKind, StandaloneOwnerSpansGroups, OwnershipMismatch };
    Kind kind = Kind::NoRequests;
    uint64_t value = 0;  // the request kind, or the group count
    RequestOwnership required = RequestOwnership::EngineOwned, received = RequestOwnership::EngineOwned;
    std::string to_string() const;
};

struct NativeMemoryAdmissionError {
    enum class Kind : uint8_t {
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
    Kind kind = Kind::EmptyGroupId;
    std::string text;  // group id, overflow label, or the carried interface error's text
    std::optional<ExecutionMemoryError> execution;
    std::optional<NativeMemoryTransactionError> transaction;
    std::optional<MemoryDomain> domain;
    int64_t values[4] = {0, 0, 0, 0};
    // The interface call's status when the carried interface error is a failed operation.
    std::optional<int32_t> abi_operation_status;
    std::string to_string() const;
};

// Turns an admission failure into the graph error of the stage and notes it: device faults always
// (class 2), other failures (class 0) only when `record` is set; a cancel at the gate is no failure.
ggml_runtime::GgmlCpuGraphError note_admission_failure(const char* stage, const NativeMemoryAdmissionError& error, bool record);

struct BackendPrivateReservationError {
    enum class Kind : uint8_t { Transaction, ReserveFailed, PostAllocationStatsFailed, BrokerReconciliationFailed, AlreadyQuarantined };
    Kind kind = Kind::AlreadyQuarantined;
    std::string group_id;
    std::shared_ptr<const BackendTerminalOutcome> outcome;
    std::string cause;  // the carried error's text
    std::string to_string() const;
};

struct NativeAllocationError {
    enum class Kind : uint8_t { Transaction, QuoteTokenValidationFailed, CommitFailed, PostAllocationStatsFailed, BrokerCommitFailed };
    Kind kind = Kind::Transaction;
    std::string group_id;
    std::shared_ptr<const BackendTerminalOutcome> outcome;
    std::string cause;
    std::string to_string() const;
};

// The engine part of a scheduler plan allocated under its owner. The commit failure's cause is
// the interface error of the scheduler commit, shown with the scheduler's terminal outcome.
struct OwnerAttachedAllocationError {
    enum class Kind : uint8_t { Transaction, QuoteTokenValidationFailed, CommitFailed, PostAllocationStatsFailed, BrokerCommitFailed };
    Kind kind = Kind::Transaction;
    std::string group_id;                                   // QuoteTokenValidationFailed
    std::shared_ptr<const BackendTerminalOutcome> outcome;  // QuoteTokenValidationFailed, CommitFailed
    bool quarantined = false;                               // CommitFailed
    std::string cause;                                      // the carried error's text
    std::string to_string() const;
};
std::string fmt_native_allocation_error(const OwnerAttachedAllocationError& error);

}  // namespace vestral::memory_admission
