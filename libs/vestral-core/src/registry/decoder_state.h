#pragma once
// Decoder-state planning records: one request's decoder invocation, the session envelope it was
// admitted for, and the errors of the planning path, nested DecoderStateError inside
// DecoderStatePlanningError inside ExecutorBindingError (see executor_binding_error.h).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vestral::registry {

struct DecoderInvocation {
    uint64_t samples = 0;
    uint32_t sample_rate_hz = 0;
    uint32_t generation_steps = 0;
};

struct DecoderInvocationEnvelope {
    uint64_t max_samples = 0;
    uint32_t sample_rate_hz = 0;
    uint32_t max_generation_steps = 0;  // never 0
    uint64_t reserved = 0;              // carried, never read by the containment rule
};

// What one request asks of a family's decoder, and the most a session may ask (with room for
// extra prompt tokens), as the families' state planners read them.
struct DecoderInvocationShape {
    uint64_t samples = 0;
    uint32_t sample_rate = 0;
    uint32_t sequences = 0;
};

struct DecoderSessionEnvelope {
    uint64_t samples = 0;
    uint64_t prompt_allowance = 0;
    uint32_t sample_rate = 0;
    uint32_t sequences = 0;
};

// Same rate, and neither samples nor steps above the envelope's (equality is inside).
bool invocation_within_envelope(const DecoderInvocation& invocation, const DecoderInvocationEnvelope& envelope);

enum class DecoderStateKind : uint8_t { SelfAttentionKv, CrossAttentionKv };
std::string_view decoder_state_kind_name(DecoderStateKind kind);

enum class PlacementClass : uint8_t { Cpu, Metal, Gpu };
std::string_view placement_class_name(PlacementClass placement);

struct StateBytes {
    uint64_t host = 0;
    uint64_t resident = 0;
};
// `StateBytes { host: 1, resident: 2 }`
std::string state_bytes_debug(const StateBytes& bytes);

struct DecoderStateError {
    struct EmptyInvocation {};
    struct EmptyInvocationEnvelope {};
    struct EmptyGenerationBudget {};
    struct InvocationOutsideEnvelope {};
    struct InvocationSampleLimitExceeded { uint64_t required_samples, max_samples; };
    struct UnsupportedSampleRate { uint32_t expected_hz, actual_hz; };
    struct EmptyStateId {};
    struct ZeroPositionCap { std::string_view state; };
    struct ZeroPositions { std::string_view state; };
    struct ZeroSequenceCount { std::string_view state; };
    struct PositionCapExceeded { std::string_view state; uint64_t required, hard_cap; };
    struct SemanticContextCapExceeded {
        std::string_view state;
        uint64_t prompt_positions, generated_positions, required, hard_cap;
    };
    struct StateCountMismatch { uint64_t logical, reserve; };
    struct EmptyStateSet {};
    struct StateSetMismatch { std::string_view logical, reserve; };
    struct DuplicateStateId { std::string_view id; };
    struct StateIdMissing { std::string_view id; };
    struct StateKindMismatch { std::string_view id; DecoderStateKind expected, actual; };
    struct StateIdSetMismatch { std::string_view id; };
    struct StateCapMismatch { std::string_view state; uint64_t logical, reserve; };
    struct ReserveDoesNotCoverLogical { std::string_view state; uint64_t logical, reserve; };
    struct ReserveBytesDoNotCoverLogical { std::string_view state; StateBytes logical, reserve; };
    struct InvalidStateLayout { std::string_view state; std::string reason; };
    struct ArithmeticOverflow { std::string_view operation; };
    struct DivisionByZero {};
    struct Unavailable { std::string reason; };

    std::variant<EmptyInvocation, EmptyInvocationEnvelope, EmptyGenerationBudget, InvocationOutsideEnvelope,
                 InvocationSampleLimitExceeded, UnsupportedSampleRate, EmptyStateId, ZeroPositionCap, ZeroPositions,
                 ZeroSequenceCount, PositionCapExceeded, SemanticContextCapExceeded, StateCountMismatch, EmptyStateSet,
                 StateSetMismatch, DuplicateStateId, StateIdMissing, StateKindMismatch, StateIdSetMismatch,
                 StateCapMismatch, ReserveDoesNotCoverLogical, ReserveBytesDoNotCoverLogical, InvalidStateLayout,
                 ArithmeticOverflow, DivisionByZero, Unavailable>
        kind;

    std::string to_string() const;
};

struct DecoderStatePlanningError {
    struct InvalidSampleRate { uint32_t sample_rate_hz; };
    struct InvalidEnvelopeDuration { std::string value; };
    struct InvalidShape { DecoderStateError source; };
    struct MetadataUnavailable { std::string_view family; std::string reason; };
    struct PromptTokenCountUnavailable { std::string_view family; std::string reason; };
    struct Topology { std::string_view family; DecoderStateError source; };
    struct ResidentRebind { DecoderStateError source; };
    struct StateClassChanged {};

    std::variant<InvalidSampleRate, InvalidEnvelopeDuration, InvalidShape, MetadataUnavailable,
                 PromptTokenCountUnavailable, Topology, ResidentRebind, StateClassChanged>
        kind;

    std::string to_string() const;
};

// One cache a request plans: the positions it writes, the positions the cache holds and its bytes.
// Ids and reasons are the family's static texts.
struct DecoderStateAllocation {
    std::string_view state_id;
    uint64_t positions = 0;
    uint64_t hard_cap = 0;
    StateBytes bytes;
    std::optional<std::string_view> reason;
    DecoderStateKind kind = DecoderStateKind::SelfAttentionKv;
};

// The invocation's demand (logical) paired by state id with the envelope's reserve, in logical
// order, with the byte totals of both sides.
struct PlannedDecoderState {
    std::vector<std::pair<DecoderStateAllocation, DecoderStateAllocation>> states;
    StateBytes logical_bytes;
    StateBytes reserve_bytes;
};

// Both lists non-empty, equally long, free of repeated ids and naming the same states; paired
// entries agree in kind and hard cap, and the reserve covers the demand in positions and bytes.
std::expected<PlannedDecoderState, DecoderStateError> state_footprint_sum(std::span<const DecoderStateAllocation> logical,
                                                                         std::span<const DecoderStateAllocation> reserve);

using SharedPlannedDecoderState = std::shared_ptr<const PlannedDecoderState>;

// A streaming session's recomputed demand against the reserve it was admitted with: the current
// plan's logical side paired with the admitted plan's reserve side. Both absent is no plan; one
// absent means the family changed its persistent-state class.
std::expected<SharedPlannedDecoderState, DecoderStatePlanningError> request_state_footprint(
    SharedPlannedDecoderState current, const PlannedDecoderState* admitted);

// A family topology failure, under the family's short name.
DecoderStatePlanningError topology_failed(std::string_view family, DecoderStateError source);

// What a family's states are sized for: one request, or the largest its envelope admits.
struct DecoderStateAsk {
    std::uint64_t samples = 0;
    std::uint32_t sample_rate_hz = 0;
    std::uint32_t generation_steps = 0;
    bool reserve = false;  // the envelope's side
};

inline std::span<const DecoderStateAllocation> state_list(const DecoderStateAllocation& one) { return {&one, 1}; }
inline std::span<const DecoderStateAllocation> state_list(std::span<const DecoderStateAllocation> many) { return many; }

// The family's states sized by `states(ask)` for the invocation and for its envelope, summed into
// one plan. An invocation outside its envelope is refused first; every failure is the family's
// topology failure.
template <class States>
std::expected<PlannedDecoderState, DecoderStatePlanningError> plan_within_envelope(std::string_view family, const DecoderInvocation& invocation,
                                                                                  const DecoderInvocationEnvelope& envelope, States&& states) {
    auto failed = [family](DecoderStateError e) { return std::unexpected(topology_failed(family, std::move(e))); };
    if (!invocation_within_envelope(invocation, envelope)) return failed(DecoderStateError{DecoderStateError::InvocationOutsideEnvelope{}});
    auto logical = states(DecoderStateAsk{invocation.samples, invocation.sample_rate_hz, invocation.generation_steps, false});
    if (!logical) return failed(std::move(logical.error()));
    auto reserve = states(DecoderStateAsk{envelope.max_samples, envelope.sample_rate_hz, envelope.max_generation_steps, true});
    if (!reserve) return failed(std::move(reserve.error()));
    auto planned = state_footprint_sum(state_list(*logical), state_list(*reserve));
    if (!planned) return failed(std::move(planned.error()));
    return std::move(*planned);
}

}  // namespace vestral::registry
