#pragma once
// A decoder-state plan of an encoder-decoder family that does not fit its allocations.
#include <cstdint>
#include <optional>
#include <string>

namespace vestral::execution {

enum class KvStateKind : std::uint8_t { SelfAttentionKv, CrossAttentionKv };
const char* kv_state_kind_name(KvStateKind kind);

struct EncoderDecoderPlanError {
    enum class Kind : std::uint8_t {
        MissingPlannedDecoderState,
        MissingAllocation,
        AllocationKindMismatch,
        InvalidAllocation,
        EmptyAxis,
        ResidentSpanShort,
        HardCapExceeded,
        LogicalShapeMismatch,
        ResidentShapeMismatch,
        RuntimeCeilingExceeded,
    };
    Kind kind;
    const char* allocation = "";
    KvStateKind axis = KvStateKind::SelfAttentionKv;  // also the allocation's kind
    KvStateKind expected = KvStateKind::SelfAttentionKv;
    std::string reason{};
    // logical/planned, resident/actual, hard cap, ceiling
    std::uint64_t a = 0, b = 0, hard_cap = 0, ceiling = 0;

    std::string to_string() const;
};

// One axis of a plan: the positions a request uses, those its cache holds, and the cache's cap.
struct KvAxisSpan {
    std::uint64_t logical = 0;
    std::uint64_t resident = 0;
    std::uint64_t hard_cap = 0;
};

// Both spans present, the resident one covering the logical one and within the cap.
std::optional<EncoderDecoderPlanError> check_kv_axis_span(const KvAxisSpan& span, KvStateKind axis);

}  // namespace vestral::execution
