#pragma once
// How many tokens one Cohere decode may generate and how many self-attention cache positions it
// writes; the decoder-state plan, the greedy decode and the serve batch all ask this one function.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "registry/decoder_state.h"

namespace vestral::models::cohere {

struct CohereCausalDecodeSchedule {
    std::uint64_t prompt_len = 0;
    std::uint64_t budget = 0;
    std::uint64_t cache_positions = 0;  // every prompt token and every generated token but the last
    friend bool operator==(const CohereCausalDecodeSchedule&, const CohereCausalDecodeSchedule&) = default;
};

struct CohereScheduleError {
    struct EmptyPrompt {};
    struct PromptExhaustsContext { std::uint64_t prompt_len, context; };
    struct InvalidOverride { std::string value; };
    struct InvalidSchedule { registry::DecoderStateError error; };
    std::variant<EmptyPrompt, PromptExhaustsContext, InvalidOverride, InvalidSchedule> kind;
    std::string to_string() const;
};

// min(max(4 × frames, 64), 512) within the context the prompt leaves, lowered (never raised) by
// VESTRAL_COHERE_MAX_GENERATED_TOKENS_OVERRIDE, which is read on every call.
std::expected<CohereCausalDecodeSchedule, CohereScheduleError> cohere_token_budget(std::uint64_t prompt_len, std::uint64_t encoder_frames,
                                                                                  std::uint64_t context);

}  // namespace vestral::models::cohere
