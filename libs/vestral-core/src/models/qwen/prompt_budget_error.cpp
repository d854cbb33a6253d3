/*
 * Turns a prompt budget error into its message by visiting the variant; a new alternative needs
 * its own arm here, or the visit does not compile.
 */
#include "models/qwen/prompt_budget_error.h"

#include <fmt/format.h>

#include "common/overloaded.h"

namespace vestral::models::qwen {

std::string fmt_qwen_prompt_budget_error(const QwenPromptBudgetError& error) {
    using E = QwenPromptBudgetError;
    return std::visit(Overloaded{
                          [](const E::SampleRateZero&) { return std::string("sample_rate_hz must be greater than zero"); },
                          [](const E::AudioTokenBudgetOverflow&) { return std::string("audio duration token budget overflowed"); },
                          [](const E::PromptExhaustsPositions& e) {
                              // Both numbers are printed as stored: 4100 and 4096 give
                              // "prompt_tokens=4100 exhausts llm_max_positions=4096".
                              return fmt::format("prompt_tokens={} exhausts llm_max_positions={}", e.prompt_tokens, e.llm_max_positions);
                          },
                      },
                      error.kind);
}

}  // namespace vestral::models::qwen
