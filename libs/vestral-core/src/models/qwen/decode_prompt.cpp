/*
 * Builds the token sequence the decoder reads, along with the position of the audio pads inside
 * it. With a tokenizer, the fixed text before and after the audio is encoded separately and the
 * pads are inserted between the two as raw ids. Without one, the result is just the pads between
 * two marker ids, and a context text is refused. Long-form requests pass through a trimming step
 * that shortens the context from its front until the suffix fits a token allowance.
 */
#include "models/qwen/decode_prompt.h"

#include <fmt/format.h>

#include "common/first_failure.h"
#include "common/unicode_trim.h"

namespace vestral::models::qwen {

namespace {

constexpr std::string_view kPrefix = "<|im_start|>system\n<|im_end|>\n<|im_start|>user\n<|audio_start|>";
constexpr std::string_view kSuffixHead = "<|audio_end|>";
constexpr std::string_view kSuffixTail = "<|im_end|>\n<|im_start|>assistant\n";
constexpr std::string_view kTokenizationFailed = "ChatML prompt tokenization failed";

using Refused = std::unexpected<Qwen3AsrPromptRefusal>;
// The refusal holds views, not copies, so both arguments must outlive it; the callers here pass
// literals and constants.
Refused refuse(std::string_view option, std::string_view reason) { return Refused(Qwen3AsrPromptRefusal{Qwen3AsrPromptRefusal::Option{option, reason}}); }

std::expected<std::vector<std::uint32_t>, Qwen3AsrPromptRefusal> encode(const Qwen3AsrTokenizer& t, std::string_view text) {
    auto ids = encode_qwen3_asr_text(t, text);
    if (!ids) return refuse("prompt", kTokenizationFailed);
    return std::move(*ids);
}

std::expected<std::vector<std::uint32_t>, Qwen3AsrPromptRefusal> encode_suffix(const Qwen3AsrTokenizer& t, std::string_view context) {
    std::string text(kSuffixHead);
    // The extra newline comes only with a context, so an empty context yields exactly the fixed
    // closing text.
    if (!context.empty()) text.append("\n").append(context);
    text.append(kSuffixTail);
    return encode(t, text);
}

// Offsets of each character (scalar value) start, so a tail can be cut at a character boundary.
std::vector<std::size_t> char_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size();) {
        starts.push_back(i);
        std::uint32_t cp = 0;
        const std::size_t n = decode_utf8_at(text, i, cp);
        // A zero length still advances one byte, so the loop ends on undecodable input and that
        // byte counts as one character.
        i += n == 0 ? 1 : n;
    }
    return starts;
}

// Keeps the end of the context, cutting first by characters and then by tokens. With a limit of 3,
// "abcde" has five starts, the cut is at starts[2], and "cde" remains.
std::expected<std::vector<std::uint32_t>, Qwen3AsrPromptRefusal> limited_suffix(const Qwen3AsrTokenizer& t, std::string_view context,
                                                                               const registry::LongFormContext& limits) {
    const std::vector<std::size_t> starts = char_starts(context);
    if (limits.context_char_limit < starts.size()) {
        // A zero limit needs its own case, since starts[starts.size() - 0] would read past the
        // end.
        context = limits.context_char_limit == 0 ? std::string_view() : context.substr(starts[starts.size() - limits.context_char_limit]);
    }
    auto bare = encode_suffix(t, {});
    if (!bare) return bare;
    std::uint64_t allowance = 0;
    // The budget pays only for what the context adds to the bare suffix: 6 bare tokens and a
    // budget of 4 allow 10 in total.
    if (__builtin_add_overflow(std::uint64_t{bare->size()}, limits.context_token_budget, &allowance)) {
        return refuse("prompt", "long-form prompt token budget overflowed");
    }
    const std::vector<std::size_t> kept = char_starts(context);
    // Drops one leading character per round and encodes the whole suffix again, so the first fit
    // is the longest tail within the allowance. A long context far over budget costs many
    // encodings.
    for (std::size_t start : kept) {
        auto suffix = encode_suffix(t, context.substr(start));
        if (!suffix) return suffix;
        if (suffix->size() <= allowance) return suffix;
    }
    // Reached when the context is empty or even its last character does not fit; the context is
    // then dropped without a refusal.
    return bare;
}

}  // namespace

std::string Qwen3AsrPromptRefusal::to_string() const {
    if (std::holds_alternative<ZeroAudioFrames>(kind)) return "qwen3-asr decode prompt requires at least one audio frame token";
    const auto& o = std::get<Option>(kind);
    return fmt::format("qwen3-asr decode prompt currently does not support request option '{}': {}", o.option, o.reason);
}

std::optional<Qwen3AsrPromptRefusal> qwen3_asr_option_refusal(const registry::TranscriptionOptions& options) {
    // A blank language counts as not given.
    if (!options.language || trim_unicode_whitespace(*options.language).empty()) return std::nullopt;
    return refuse("language", kQwen3AsrLanguageRefusal).error();
}

std::expected<Qwen3AsrDecodePrompt, Qwen3AsrPromptRefusal> build_qwen3_asr_decode_prompt(const Qwen3AsrModelConfig& config,
                                                                                         const Qwen3AsrTokenizer* tokenizer,
                                                                                         std::size_t audio_frames,
                                                                                         const registry::TranscriptionOptions& options) {
    if (audio_frames == 0) return Refused(Qwen3AsrPromptRefusal{Qwen3AsrPromptRefusal::ZeroAudioFrames{}});
    if (auto refused = qwen3_asr_option_refusal(options)) return Refused(std::move(*refused));
    const std::uint32_t start_id = tokenizer ? tokenizer->audio_start_id : config.audio_start_token_id;
    const std::uint32_t end_id = tokenizer ? tokenizer->audio_end_id : config.audio_end_token_id;
    const std::uint32_t pad_id = tokenizer ? tokenizer->audio_pad_id : config.audio_pad_token_id;
    const std::string_view context = options.prompt ? trim_unicode_whitespace(*options.prompt) : std::string_view();
    Qwen3AsrDecodePrompt prompt;
    if (tokenizer == nullptr) {
        if (!context.empty()) return refuse("prompt", "text prompt tokenization requires GGUF tokenizer metadata");
        prompt.token_ids.reserve(audio_frames + 2);
        prompt.token_ids.push_back(start_id);
        prompt.token_ids.insert(prompt.token_ids.end(), audio_frames, pad_id);
        prompt.token_ids.push_back(end_id);
        // Three frames give start, pad, pad, pad, end: the span begins at 1 with length 3.
        prompt.audio_span_start = 1;
        prompt.audio_span_len = audio_frames;
        return prompt;
    }
    const auto& long_form = options.long_form_context;
    FirstFailure<Qwen3AsrPromptRefusal> build;
    prompt.token_ids = build.then([&] { return encode(*tokenizer, kPrefix); });
    const auto suffix = build.then([&] {
        // Without enabled long-form settings the context goes in whole, with no limit applied.
        return long_form && long_form->enabled ? limited_suffix(*tokenizer, context, *long_form) : encode_suffix(*tokenizer, context);
    });
    // Must be read before the pads are appended: the prefix ends with the audio start marker, so
    // its token count is the index of the first pad.
    prompt.audio_span_start = prompt.token_ids.size();
    prompt.audio_span_len = audio_frames;
    prompt.token_ids.insert(prompt.token_ids.end(), audio_frames, pad_id);
    prompt.token_ids.insert(prompt.token_ids.end(), suffix.begin(), suffix.end());
    return std::move(build).result(std::move(prompt));
}

}  // namespace vestral::models::qwen
