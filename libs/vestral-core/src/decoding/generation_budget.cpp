/*
 * Renders each kind of budget refusal as one line of text, with the numbers involved where the
 * kind carries them.
 */
#include "decoding/generation_budget.h"

#include <fmt/format.h>

#include "common/overloaded.h"

namespace vestral::decoding {

std::string fmt_generation_budget_error(const GenerationBudgetError& error) {
    using E = GenerationBudgetError;
    // std::visit needs a handler for each alternative, so a new kind without a lambda here does
    // not compile.
    return std::visit(Overloaded{[](const E::ZeroSampleRate&) { return std::string("sample_rate_hz must be greater than zero"); },
                                 [](const E::DurationOverflow&) { return std::string("audio-duration token budget overflowed"); },
                                 [](const E::PromptExhaustsContext& e) { return fmt::format("prompt_tokens={} exhausts KV capacity {}", e.prompt_tokens, e.capacity); },
                                 [](const E::RoomBelowMinimum& e) {
                                     // A room of 12 against a minimum of 16 reads "remaining KV
                                     // context 12 cannot fit the minimum generation budget 16".
                                     return fmt::format("remaining KV context {} cannot fit the minimum generation budget {}", e.room, e.minimum);
                                 }},
                      error.kind);
}

}  // namespace vestral::decoding
