#pragma once
// The special-token prompt a Cohere decode starts from (context, transcript, emotion, the language
// twice, punctuation, no ITN, no timestamps, diarization when asked), its end-of-text id, and the newest
// previous-context tokens appended within the decoder context.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/cohere/hyperparameters.h"
#include "models/cohere/tokenizer.h"
#include "registry/executor_interface.h"

namespace vestral::models::cohere {

// The previous-context tokens a capped request keeps, and a carrying one hands on.
inline constexpr std::uint64_t kCohereCappedPreviousContext = 64;

struct CoherePromptRequest {
    std::optional<std::string> language;
    std::optional<std::string> prompt_text;  // read only for "<|nopnc|>"
    std::optional<std::vector<std::uint32_t>> prompt_token_ids;  // previous context, oldest first
    bool cap_previous_context = false;  // keep at most 64 previous tokens
    bool diarize = false;               // "<|diarize|>" in place of "<|nodiarize|>"
};

struct CohereDecodePrompt {
    std::vector<std::uint32_t> tokens;
    std::optional<std::uint32_t> end_of_text;
};

struct CoherePromptError {
    enum class Kind : std::uint8_t { LanguageTokenMissing, EmptyBasePrompt, NoGenerationBudget };
    Kind kind;
    std::string language{};
    std::uint64_t prompt_len = 0, context = 0;
    std::string to_string() const;
};

// What the prompt reads of a request's options; planning and execution read the same.
CoherePromptRequest cohere_prompt_request(const registry::TranscriptionOptions& options);

// A carrying request's previous context followed by its generated tokens, the newest 64; none
// without the carry flag or when nothing is left.
std::optional<std::vector<std::uint32_t>> cohere_next_previous_context(const registry::TranscriptionOptions& options,
                                                                       std::span<const std::uint32_t> generated);

std::expected<CohereDecodePrompt, CoherePromptError> build_cohere_decode_prompt(const CohereTokenizer& tokenizer,
                                                                               const CoherePromptRequest& request);
std::expected<std::vector<std::uint32_t>, CoherePromptError> extend_cohere_prompt_with_context(const CohereDecodePrompt& base,
                                                                                              const CoherePromptRequest& request,
                                                                                              const CohereHyperparameters& h);

}  // namespace vestral::models::cohere
