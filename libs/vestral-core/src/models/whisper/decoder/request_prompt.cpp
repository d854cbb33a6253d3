/*
 * Builds the token list a Whisper decoder starts from and works out how long that list can get.
 * One encoder does the real work: it settles the language, refuses options the pack cannot honour,
 * gets the tokenizer's prefix and fits the newest previous text around it. The length range runs
 * that same encoder on varied options, so its counts follow the same rules as the prompt itself.
 * Prompt errors stay in their own type until the request-level function turns them into executor
 * errors. The carried prompt takes a separate path and is encoded without trimming or cutting.
 */
#include "models/whisper/decoder/request_prompt.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "common/unicode_trim.h"

namespace vestral::models::whisper {

using EK = WhisperExecutorError::Kind;
using PK = WhisperPromptError::Kind;

namespace {

// Absent text and text of nothing but whitespace count as the same thing, so a language of "  " is
// treated as no language.
bool trimmed_empty(const std::optional<std::string>& text) { return !text || trim_unicode_whitespace(*text).empty(); }

// Lowers A to Z only and leaves other bytes alone, so multi-byte characters survive and the locale
// plays no part: " EN " becomes "en".
std::string lower_trimmed(std::string_view text) {
    std::string out(trim_unicode_whitespace(text));
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Unsigned subtraction would wrap to a huge number; here 3 - 5 gives 0.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::unexpected<WhisperPromptError> no_budget(std::uint64_t prefix_length, std::uint64_t context_length) {
    return std::unexpected(WhisperPromptError{PK::NoBudget, {}, prefix_length, context_length});
}

// The start-of-previous-text token, used only when previous text conditions the window.
std::optional<std::uint32_t> start_of_previous(const WhisperTokenizer& tokenizer) {
    return whisper_token_id(tokenizer, "<|startofprev|>");
}

}  // namespace

std::string fmt_whisper_prompt_error(const WhisperPromptError& e) {
    switch (e.kind) {
        case PK::UnknownLanguage: return fmt::format("this whisper pack has no <|{}|> language token", e.detail);
        case PK::NoTranslateToken: return "this whisper pack has no <|translate|> task token";
        case PK::EmptyPrefix: return "whisper tokenizer returned an empty decoder prefix";
        case PK::PromptEncoding: return fmt::format("could not encode whisper request prompt: {}", e.detail);
        case PK::NoBudget:
            return fmt::format("whisper prompt prefix length {} leaves no generation budget in decoder context {}", e.prefix_length,
                               e.context_length);
        case PK::PositionOverflow: return "whisper stable prompt position arithmetic overflowed";
    }
    // Reached only by a value outside the enum, since each named kind returns above.
    return {};
}

bool whisper_pack_is_multilingual(const WhisperGgufMetadata& metadata) { return whisper_vocab_is_multilingual(metadata.vocab_size); }

// Both conditions matter: an English-only pack never detects, even when the request names no
// language.
bool whisper_detects_language(const WhisperGgufMetadata& metadata, const WhisperRequestOptions& options) {
    return whisper_pack_is_multilingual(metadata) && trimmed_empty(options.language);
}

std::expected<std::vector<std::uint32_t>, WhisperPromptError> encode_whisper_prompt(
    const WhisperGgufMetadata& metadata, const WhisperTokenizer& t, const WhisperRequestOptions& options,
    std::optional<std::string_view> language_override) {
    // The tokenizer's own id wins; the metadata's id is the fallback.
    const std::uint32_t sot = t.sot_id.value_or(metadata.sot_token_id);
    std::optional<std::string_view> language = language_override;
    // An override beats the request's language. The view points into options, which outlives this
    // call.
    if (!language && options.language) language = *options.language;
    const bool multilingual = whisper_pack_is_multilingual(metadata);
    FirstFailure<WhisperPromptError> refuse;
    if (!multilingual) {
        // An English-only pack has no language or task tokens: refuse what it cannot honour
        // rather than transcribe English.
        refuse.refuse_if(options.translate, [] { return WhisperPromptError{PK::NoTranslateToken}; });
        // A blank language passes, and so does " EN ", which lowers to "en"; "de" is refused with
        // "de" as the detail. The error is built in a lambda because language may hold nothing
        // when there is no refusal.
        refuse.refuse_if(language && !trim_unicode_whitespace(*language).empty() && lower_trimmed(*language) != "en",
                         [&] { return WhisperPromptError{PK::UnknownLanguage, lower_trimmed(*language)}; });
    }
    // The chain hands back a plain vector even after a refusal, so the steps below can run on and
    // a single check further down returns the error.
    std::vector<std::uint32_t> prefix = refuse.then([&] { return whisper_decoder_prefix_ids(t, sot, language, options.translate, multilingual); },
                                                    [](const WhisperPrefixFailure& failure) {
                                                        if (failure.kind == WhisperPrefixFailure::Kind::MissingLanguage) {
                                                            return WhisperPromptError{PK::UnknownLanguage, failure.language};
                                                        }
                                                        return WhisperPromptError{PK::NoTranslateToken};
                                                    });
    refuse.refuse_if(prefix.empty(), [] { return WhisperPromptError{PK::EmptyPrefix}; });
    std::vector<std::uint32_t> previous;
    // Token ids win over prompt text, and an empty id list still counts as given: the text is then
    // not encoded and there is no previous text.
    if (options.prompt_token_ids) {
        previous = *options.prompt_token_ids;
    } else if (!trimmed_empty(options.prompt_text)) {
        previous = refuse.then([&] { return encode_whisper_text(t, trim_unicode_whitespace(*options.prompt_text)); },
                               [](const std::string& error) { return WhisperPromptError{PK::PromptEncoding, error}; });
    }
    if (!refuse) return refuse.failure();
    // Without previous text the prefix is the whole prompt, and no marker is added to it.
    if (previous.empty()) return prefix;
    // Stays empty when the request is not conditioned or when the tokenizer lacks the token; both
    // cases use the layout without a marker at the end.
    const std::optional<std::uint32_t> sop = options.condition_on_previous_text ? start_of_previous(t) : std::nullopt;
    const std::uint64_t context = metadata.decoder_context_length;
    // What the context has left after the prefix and the marker. With a context of 448, a prefix
    // of 4 and a marker, room is 443.
    const std::uint64_t room = saturating_sub(saturating_sub(context, prefix.size()), sop ? 1 : 0);
    // Two positions are the least that work: one for a previous token and one for a generated
    // token.
    if (room < 2) return no_budget(prefix.size(), context);
    // Holding one position back keeps the finished prompt at least one short of the context: room
    // 443 allows 442 previous tokens, or 32 once the conditioned cap applies.
    std::uint64_t limit = room - 1;
    if (options.condition_on_previous_text) limit = std::min(limit, kConditionedPreviousTokens);
    // Cuts from the front so that the newest text stays: 50 tokens under a limit of 32 lose their
    // first 18. The size test keeps the iterator arithmetic inside the vector.
    if (previous.size() > limit) previous.erase(previous.begin(), previous.end() - static_cast<std::ptrdiff_t>(limit));
    if (sop) {
        // Marker first, then the old text, then the prefix, so the prefix still ends the prompt
        // and generation follows it directly.
        previous.insert(previous.begin(), *sop);
        previous.insert(previous.end(), prefix.begin(), prefix.end());
        return previous;
    }
    // With no marker the text goes after the prefix, so generation continues straight on from that
    // text.
    prefix.insert(prefix.end(), previous.begin(), previous.end());
    return prefix;
}

std::expected<WhisperPromptLengthRange, WhisperPromptError> whisper_prompt_length_range(
    const WhisperGgufMetadata& metadata, const WhisperTokenizer& tokenizer, const WhisperRequestOptions& options,
    std::uint64_t carried_tokens) {
    // Collects the failure of either encoding below; the sizes taken meanwhile count for nothing
    // if it holds one.
    FirstFailure<WhisperPromptError> encode;
    std::uint64_t initial = encode.then([&] { return encode_whisper_prompt(metadata, tokenizer, options, std::nullopt); }).size();
    if (whisper_detects_language(metadata, options)) {
        // Language detection may put any language token in; the first one stands for them all.
        if (auto code = whisper_first_language_code(tokenizer)) {
            // Keeps the larger of the two sizes, because the prompt with a language filled in may
            // be longer than the one without.
            initial = std::max<std::uint64_t>(initial, encode.then([&] { return encode_whisper_prompt(metadata, tokenizer, options, *code); }).size());
        }
    }
    if (!encode) return encode.failure();
    const bool carrying = options.condition_on_previous_text && options.carry_previous_text;
    // If nothing is carried, later windows get no longer prompt than the first, so both ends of
    // the range are equal.
    if (carried_tokens == 0 || !carrying) return WhisperPromptLengthRange{initial, initial};
    // Encoding a copy without prompt text or ids measures the prefix alone. Both fields must be
    // cleared, since either one would add tokens.
    WhisperRequestOptions bare = options;
    bare.prompt_text.reset();
    bare.prompt_token_ids.reset();
    auto base_prompt = encode_whisper_prompt(metadata, tokenizer, bare, std::nullopt);
    if (!base_prompt) return std::unexpected(base_prompt.error());
    const std::uint64_t base = base_prompt->size();
    // The conditioning flag needs no test here, because carrying already requires it.
    const std::uint64_t sop = start_of_previous(tokenizer) ? 1 : 0;
    const std::uint64_t context = metadata.decoder_context_length;
    // The first test stops the unsigned difference from wrapping. The second ensures that the
    // subtraction of one below cannot wrap either: with context 10, base 9 and a marker, 1 <= 1 is
    // refused.
    if (base > context || context - base <= sop) return no_budget(base + sop, context);
    // With context 448, base 4, a marker and 100 carried tokens, the smallest of 442, 100 and 32
    // is 32, so the longest prompt is 4 + 1 + 32 = 37.
    const std::uint64_t longest = base + sop + std::min({context - base - sop - 1, carried_tokens, kConditionedPreviousTokens});
    // The first prompt can be the longest one, for example when the request brings 32 tokens of
    // its own but only 5 are carried.
    return WhisperPromptLengthRange{initial, std::max(initial, longest)};
}

namespace {

// A prompt refusal as the request's error: an option the pack cannot honour, a tokenizer short of
// what the prompt needs, or a prompt the decoder has no room for.
WhisperExecutorError prompt_executor_error(const WhisperPromptError& e) {
    const std::string text = fmt_whisper_prompt_error(e);
    switch (e.kind) {
        case PK::UnknownLanguage: return WhisperExecutorError::of(EK::RequestOptionUnsupported, "language", text);
        // A refused translation is reported under "task", not under the name of the options field.
        case PK::NoTranslateToken: return WhisperExecutorError::of(EK::RequestOptionUnsupported, "task", text);
        case PK::EmptyPrefix:
        case PK::PromptEncoding: return WhisperExecutorError::of(EK::TokenizerMissing, text);
        // Both kinds leave the switch and become the decoder graph error at the end.
        case PK::NoBudget:
        case PK::PositionOverflow: break;
    }
    return WhisperExecutorError::of(EK::DecoderGraphUnsupported, text);
}

}  // namespace

std::expected<std::vector<std::uint32_t>, WhisperExecutorError> resolve_whisper_request_prompt(
    const WhisperGgufMetadata& metadata, const WhisperTokenizer& tokenizer, const WhisperRequestOptions& options) {
    // No override is passed, so the language comes from the options alone.
    return transform_error(encode_whisper_prompt(metadata, tokenizer, options, std::nullopt), &prompt_executor_error);
}

std::expected<std::optional<std::vector<std::uint32_t>>, WhisperExecutorError> whisper_carry_prompt(
    const WhisperTokenizer& tokenizer, const WhisperRequestOptions& options) {
    // No value means that nothing is carried at all; the empty list returned below means that
    // carrying is on but starts without text.
    if (!options.condition_on_previous_text || !options.carry_previous_text) return std::nullopt;
    if (options.prompt_token_ids) return *options.prompt_token_ids;
    if (!options.prompt_text || options.prompt_text->empty()) return std::vector<std::uint32_t>{};
    // The encoder's string error is converted first, then the ids are wrapped in an optional to
    // match the return type. The text is encoded as given and not cut to the conditioned limit.
    return transform_value(transform_error(encode_whisper_text(tokenizer, *options.prompt_text),
                                           [](const std::string& error) {
                                               return WhisperExecutorError::of(EK::TokenizerMissing,
                                                                               fmt::format("could not encode whisper carry prompt: {}", error));
                                           }),
                           [](std::vector<std::uint32_t> ids) { return std::optional(std::move(ids)); });
}

}  // namespace vestral::models::whisper
