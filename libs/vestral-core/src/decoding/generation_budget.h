#pragma once
// Why a causal decoder has no generation budget for a request: the refusals of the families'
// budget arithmetic, with one display.
#include <cstdint>
#include <string>
#include <variant>

namespace vestral::decoding {

struct GenerationBudgetError {
    struct ZeroSampleRate {};
    struct DurationOverflow {};
    struct PromptExhaustsContext { std::uint64_t prompt_tokens, capacity; };
    struct RoomBelowMinimum { std::uint64_t room, minimum; };
    std::variant<ZeroSampleRate, DurationOverflow, PromptExhaustsContext, RoomBelowMinimum> kind;
};

std::string fmt_generation_budget_error(const GenerationBudgetError& error);

}  // namespace vestral::decoding
