#pragma once
// A decoder-state plan of an encoder-decoder family that does not fit its allocations.
#include <cstdint>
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

}  // namespace vestral::execution
