/*
 * Bounds the length of a decode by the encoder's frame count, the room the prompt leaves in the
 * context and an optional environment override. The prompt checks run first because the later
 * subtraction relies on them, and the finished budget then goes through the registry's capacity
 * check. Each failure returns as one error type that turns into text only on request.
 */
#include "models/cohere/token_budget.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "common/overloaded.h"
#include "common/unicode_trim.h"
#include "common/utf8_lossy.h"
#include "models/cohere/switches.h"
#include "packs/gguf_metadata.h"
#include "registry/kv_state.h"

namespace vestral::models::cohere {
namespace {

constexpr std::uint64_t kMinBudget = 64, kMaxBudget = 512;

// None when unset or blank.
std::expected<std::optional<std::uint64_t>, CohereScheduleError> read_override() {
    const std::optional<std::string> raw = env_var(kCohereMaxGeneratedTokensOverride);
    if (!raw) return std::nullopt;
    const std::string value = utf8_lossy(*raw);
    const auto trimmed = trim_unicode_whitespace(value);
    if (trimmed.empty()) return std::nullopt;
    auto parsed = ggml_runtime::parse_decimal_u64(trimmed);
    // Zero is refused like text that does not parse, and the error quotes the value as it was
    // before trimming.
    if (!parsed || *parsed == 0) return std::unexpected(CohereScheduleError{CohereScheduleError::InvalidOverride{value}});
    return *parsed;
}

std::unexpected<CohereScheduleError> invalid(registry::DecoderStateError error) {
    return std::unexpected(CohereScheduleError{CohereScheduleError::InvalidSchedule{std::move(error)}});
}

}  // namespace

std::string CohereScheduleError::to_string() const {
    // There is no catch-all lambda, so a new alternative of the variant will not compile until it
    // gets its own text here.
    return std::visit(Overloaded{
                          [](const EmptyPrompt&) { return std::string("cohere decode prompt must contain at least one token"); },
                          [](const PromptExhaustsContext& e) {
                              return fmt::format("cohere decode prompt length {} exhausts decoder context {}", e.prompt_len, e.context);
                          },
                          [](const InvalidOverride& e) {
                              return fmt::format("{} must be a positive integer, got '{}'", kCohereMaxGeneratedTokensOverride, e.value);
                          },
                          [](const InvalidSchedule& e) { return fmt::format("cohere causal decode schedule is invalid: {}", e.error.to_string()); },
                      },
                      kind);
}

std::expected<CohereCausalDecodeSchedule, CohereScheduleError> cohere_token_budget(std::uint64_t prompt_len, std::uint64_t encoder_frames,
                                                                                  std::uint64_t context) {
    using E = registry::DecoderStateError;
    if (prompt_len == 0) return std::unexpected(CohereScheduleError{CohereScheduleError::EmptyPrompt{}});
    // Equality is refused too. Past this line context - prompt_len is at least 1 and cannot wrap.
    if (context <= prompt_len) return std::unexpected(CohereScheduleError{CohereScheduleError::PromptExhaustsContext{prompt_len, context}});
    // From 2^62 frames on, 4 * frames would wrap, so the maximum is taken directly. Otherwise 10
    // frames give 64, 100 give 400 and 200 give 512.
    std::uint64_t budget = encoder_frames >= (1ull << 62) ? kMaxBudget : std::min(std::max(4 * encoder_frames, kMinBudget), kMaxBudget);
    budget = std::min(budget, context - prompt_len);
    auto cap = read_override();
    // A malformed override fails the call even if it could not have lowered the budget.
    if (!cap) return std::unexpected(cap.error());
    if (*cap) budget = std::min(budget, **cap);
    if (budget == 0) return invalid(E{E::EmptyGenerationBudget{}});
    if (auto fits = registry::check_prompt_generation_capacity("cohere.decoder.self_kv", prompt_len, budget, context); !fits) return invalid(fits.error());
    // The last generated token is not fed back, so prompt 10 with budget 400 needs 409 positions.
    return CohereCausalDecodeSchedule{prompt_len, budget, prompt_len + budget - 1};
}

}  // namespace vestral::models::cohere
