/*
 * Turns a decode policy, the caller's options and a family tokenizer into one greedy decode
 * request, or into the first error met. Required audio markers are looked up first, then the
 * suppressed ids are gathered, then the phrases are encoded, and the plain options are copied
 * last. A token the tokenizer lacks is an error for the audio markers, but is left out of the
 * suppressed lists without one.
 */
#include "decoding/decode_policy_prompt.h"

#include <algorithm>

namespace vestral::decoding {

namespace {

using RegistryError = arch::BuiltinRegistryError;

std::unexpected<RegistryError> missing(std::string_view policy, std::string_view token) {
    return std::unexpected(RegistryError{RegistryError::MissingSpecialToken{std::string(policy), std::string(token)}});
}

}  // namespace

// An empty id is ignored and a repeated one is not added again, so tokenizer lookups can be passed
// straight in; ids keep the order in which they were first added.
void push_unique_token_id(std::vector<std::uint32_t>& ids, std::optional<std::uint32_t> id) {
    if (id && std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
}

std::expected<Seq2SeqGreedyRequest, RegistryError> build_decode_policy_prompt(const DecodePolicyComponents& components,
                                                                             const Seq2SeqDecodeOptions& options,
                                                                             const DecodePolicyTokenizer& tokenizer,
                                                                             const std::optional<std::vector<BiasPhrase>>& phrases) {
    const std::string_view policy = components.decode_policy_id;
    Seq2SeqGreedyRequest request;
    if (components.requires_audio_markers) {
        const auto pad = tokenizer.audio_pad_token_id();
        if (!pad) return missing(policy, "audio_pad_token_id");
        const auto end = tokenizer.audio_end_token_id();
        if (!end) return missing(policy, "audio_end_token_id");
        request.extra_stop_token_ids = {*pad, *end};
    }
    if (components.whisper_special_tokens) {
        auto& always = request.suppressed_ids;
        const auto sot = tokenizer.sot_token_id();
        push_unique_token_id(always, sot);
        push_unique_token_id(always, tokenizer.transcribe_token_id());
        push_unique_token_id(always, tokenizer.no_timestamps_token_id());
        push_unique_token_id(always, tokenizer.token_to_id("<|startofprev|>"));
        push_unique_token_id(always, tokenizer.token_to_id("<|en|>"));
        if (sot) {
            const auto& prompt = options.prompt_tokens;
            const auto at = std::find(prompt.begin(), prompt.end(), *sot);
            // Adds up to two prompt tokens that follow the first sot: prompt 9, 5, 6, 7, 8 with
            // sot 5 adds 6 and 7. A prompt without sot leaves the iterator at the end, so nothing
            // is added.
            for (auto it = at; it != prompt.end() && it - at < 3; ++it) {
                if (it != at) push_unique_token_id(always, *it);
            }
        }
        // The eot id goes in unconditionally, the space id only if the tokenizer has a token for a
        // single space.
        request.first_step_suppressed_ids = {options.eot_token_id};
        push_unique_token_id(request.first_step_suppressed_ids, tokenizer.token_to_id(" "));
    }
    auto entries = tokenize_phrase_bias(phrases, [&](std::string_view text) { return tokenizer.encode_phrase(text); });
    if (!entries) return std::unexpected(phrase_bias_policy_error(policy, std::move(entries.error())));
    request.prompt_tokens = options.prompt_tokens;
    request.phrase_bias = std::move(*entries);
    request.vocab_size = options.vocab_size;
    request.max_generated_tokens = options.max_generated_tokens;
    request.eot_token_id = options.eot_token_id;
    request.budget_end = options.budget_end;
    return request;
}

}  // namespace vestral::decoding
