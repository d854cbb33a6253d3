#pragma once
// Why a Qwen3-ASR request cannot be planned within the language model's positions.
#include <cstdint>
#include <string>
#include <variant>

namespace vestral::models::qwen {

struct QwenPromptBudgetError {
    struct SampleRateZero {};
    struct AudioTokenBudgetOverflow {};
    struct PromptExhaustsPositions {
        std::uint64_t prompt_tokens = 0;
        std::uint64_t llm_max_positions = 0;
    };
    std::variant<SampleRateZero, AudioTokenBudgetOverflow, PromptExhaustsPositions> kind;
};

std::string fmt_qwen_prompt_budget_error(const QwenPromptBudgetError& error);

}  // namespace vestral::models::qwen
