/*
 * Turns a request's options into the token ids a decode starts from. The options are first reduced
 * to the few fields the prompt depends on, then special-token strings are looked up in the
 * tokenizer, and finally the newest previous-context ids are put behind them within the decoder
 * context. After a decode, the generated ids can be joined to the old context to give what is
 * handed on. No state is kept between calls, and failures come back as values whose text is built
 * only on request.
 */
#include "models/cohere/decode_prompt.h"

#include <array>

#include <fmt/format.h>

#include "common/text.h"
#include "common/unicode_trim.h"
#include "decoding/prompt_tokens.h"

namespace vestral::models::cohere {
std::string CoherePromptError::to_string() const {
    switch (kind) {
        case Kind::LanguageTokenMissing:
            return fmt::format("cohere decode prompt requested language '{}' but the tokenizer has no '<|{}|>' token", language, language);
        case Kind::EmptyBasePrompt: return "cohere decode prompt must contain at least one base token";
        case Kind::NoGenerationBudget:
            return fmt::format("cohere base prompt length {} leaves no generation budget in decoder context {}", prompt_len, context);
    }
    // The switch handles every enumerator, so this is reached only by a value outside the enum.
    return {};
}

CoherePromptRequest cohere_prompt_request(const registry::TranscriptionOptions& o) {
    // The presence test comes before `cap` is read, so a request without a previous context is
    // simply uncapped.
    return {o.language, o.prompt, o.prompt_token_ids, o.previous_context && o.previous_context->cap, o.speaker_labels};
}

std::optional<std::vector<std::uint32_t>> cohere_next_previous_context(const registry::TranscriptionOptions& o,
                                                                       std::span<const std::uint32_t> generated) {
    return decoding::extend_prompt_tokens(o.previous_context && o.previous_context->carry, o.prompt_token_ids, generated, kCohereCappedPreviousContext);
}

std::expected<CohereDecodePrompt, CoherePromptError> build_cohere_decode_prompt(const CohereTokenizer& tokenizer,
                                                                               const CoherePromptRequest& request) {
    // Language codes are ASCII; other letters pass through unchanged.
    const std::string language = to_ascii_lower(trim_unicode_whitespace(request.language.value_or("en")));
    // For example " EN " is trimmed and lowered to "en" and gives "<|en|>"; a request without a
    // language also ends up there.
    const std::string language_token = fmt::format("<|{}|>", language);
    if (!tokenizer.find(language_token)) return std::unexpected(CoherePromptError{CoherePromptError::Kind::LanguageTokenMissing, language});
    const bool no_punctuation = request.prompt_text && request.prompt_text->find("<|nopnc|>") != std::string::npos;
    // The array order is the order of the ids in the prompt. Two entries are views into
    // `language_token`, which therefore has to outlive the lookups below.
    const std::array<std::string_view, 9> pieces = {
        "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", language_token, language_token,
        no_punctuation ? "<|nopnc|>" : "<|pnc|>", "<|noitn|>", "<|notimestamp|>", request.diarize ? "<|diarize|>" : "<|nodiarize|>",
    };
    CohereDecodePrompt out;
    out.tokens.reserve(pieces.size());
    for (auto piece : pieces) {
        // A piece the tokenizer lacks is left out without an error, so the prompt can be shorter
        // than nine tokens; only the language token is mandatory.
        if (auto id = tokenizer.find(piece)) out.tokens.push_back(*id);
    }
    out.end_of_text = tokenizer.find("<|endoftext|>");
    return out;
}

std::expected<std::vector<std::uint32_t>, CoherePromptError> extend_cohere_prompt_with_context(const CohereDecodePrompt& base,
                                                                                              const CoherePromptRequest& request,
                                                                                              const CohereHyperparameters& h) {
    if (base.tokens.empty()) return std::unexpected(CoherePromptError{CoherePromptError::Kind::EmptyBasePrompt});
    if (!request.prompt_token_ids || request.prompt_token_ids->empty()) return base.tokens;
    const std::uint64_t base_len = base.tokens.size();
    // A base longer than the context counts as nothing remaining; the plain unsigned subtraction
    // would wrap to a huge budget.
    const std::uint64_t remaining = h.decoder_max_ctx > base_len ? h.decoder_max_ctx - base_len : 0;
    if (remaining <= 1) {
        return std::unexpected(CoherePromptError{CoherePromptError::Kind::NoGenerationBudget, {}, base_len, h.decoder_max_ctx});
    }
    // One position is held back so that at least one token can be generated. With a context of
    // 1024 and 9 base tokens, 1015 remain and 1014 may be kept; a cap lowers that to 64, so of 200
    // previous tokens the oldest 136 are skipped.
    std::uint64_t keep = remaining - 1;
    if (request.cap_previous_context && keep > kCohereCappedPreviousContext - 1) keep = kCohereCappedPreviousContext;
    const auto& previous = *request.prompt_token_ids;
    const std::size_t skip = previous.size() > keep ? previous.size() - keep : 0;
    std::vector<std::uint32_t> out = base.tokens;
    out.insert(out.end(), previous.begin() + static_cast<std::ptrdiff_t>(skip), previous.end());
    return out;
}

}  // namespace vestral::models::cohere
