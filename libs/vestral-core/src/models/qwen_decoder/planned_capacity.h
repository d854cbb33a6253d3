#pragma once
// The check a Qwen-style decoder request runs against its planned self-attention cache: the
// stream of the family's name, of the self-attention kind, with a positive logical span the
// resident span covers and that equals what the request measured.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "registry/decoder_state.h"

namespace vestral::registry {
struct DecoderStatePlan;
}

namespace vestral::models::qwen_decoder {

// Why the request's planned self-attention cache cannot hold what the request measures.
struct CausalDecoderStateError {
    struct StateAxisInvalid {
        std::string_view state_id;
        registry::DecoderStateError error;
    };
    struct NoPlannedState {};
    struct ZeroLogicalSpan {};
    struct ResidentBelowLogical {
        std::uint64_t logical = 0, resident = 0;
    };
    struct MeasuredVersusPlanned {
        std::uint64_t planned = 0, measured = 0;
    };
    std::variant<StateAxisInvalid, NoPlannedState, ZeroLogicalSpan, ResidentBelowLogical, MeasuredVersusPlanned> kind;
    std::string to_string() const;
};

// The planned resident positions of `state_id` when its logical span is `kv_positions`.
std::expected<std::uint64_t, CausalDecoderStateError> check_causal_planned_capacity(const registry::DecoderStatePlan* plan,
                                                                                    std::string_view state_id, std::uint64_t kv_positions);

}  // namespace vestral::models::qwen_decoder
