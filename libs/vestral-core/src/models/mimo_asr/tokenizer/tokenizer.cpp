/*
 * Builds the text side of the model from GGUF metadata, lays out the token ids of a decode prompt
 * and turns generated ids back into clean text. Steps that can fail are chained through
 * FirstFailure: later steps dereference the values of earlier ones, so their order matters, and
 * the first error is the one returned. The prompt and the decoding both need a tokenizer whose
 * special ids were checked at build time.
 */
#include "models/mimo_asr/tokenizer/tokenizer.h"

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "common/text.h"
#include "common/unicode_trim.h"
#include "execution/native_asr_error.h"
#include "packs/tokenizer_keys.h"

namespace vestral::models::mimo_asr {

namespace {

constexpr std::string_view kOwner = "MiMo-V2.5-ASR";
constexpr std::string_view kLabel = "mimo-asr";
// Chinese for a request to convert this speech into text. It goes into each prompt, since the
// prompt builder takes no language.
constexpr std::string_view kInstruction = "请将这段语音转换为文字";

std::string unsupported(std::string reason) { return execution::NativeAsrError::model_pack_unsupported(std::move(reason)).to_string(); }

// After an erase the following text moves down to the same position, so the search resumes there
// and adjacent tags are both removed. The tag must not be empty: it would match at once each time
// and the loop would not end.
void erase_all(std::string& text, std::string_view tag) {
    for (auto at = text.find(tag); at != std::string::npos; at = text.find(tag, at)) text.erase(at, tag.size());
}

}  // namespace

std::expected<MimoTokenizer, std::string> build_mimo_tokenizer(const ggml_runtime::GgufMetadata& metadata, const MimoSpecialTokenIds& special) {
    FirstFailure<std::string> run;
    auto model = run.value([&] { return ggml_runtime::gguf_tokenizer_nonempty_string(metadata, "tokenizer.ggml.model", kOwner); });
    // This condition is an ordinary argument, evaluated even when the read above failed, so model
    // has to be tested before it is dereferenced.
    run.refuse_if(model && !equals_ignore_ascii_case(*model, "gpt2"), [&] {
        return unsupported(fmt::format("mimo-asr GGUF tokenizer key '{}' must be '{}', got '{}'", "tokenizer.ggml.model", "gpt2", *model));
    });
    auto lists = run.value([&] { return decoding::read_gguf_bpe_lists(metadata, "mimo.llm.vocab_size", kOwner); });
    auto bpe = run.value([&] { return decoding::build_bpe_tokenizer(lists->tokens, lists->merges, kOwner, kLabel); });
    // Needs the finished vocabulary, which is why the special ids are checked after the build and
    // before the tokenizer is moved into the result.
    for (std::uint32_t id : special.in_order()) run.then([&] { return decoding::gguf_token_id_checked(*bpe, id); });
    return std::move(run).result([&] { return MimoTokenizer{std::move(*bpe), special}; });
}

std::optional<std::string> prove_mimo_tokenizer(const ggml_runtime::GgufMetadata& metadata, const MimoSpecialTokenIds& special) {
    auto built = build_mimo_tokenizer(metadata, special);
    return built ? std::nullopt : std::optional<std::string>(std::move(built.error()));
}

// Works from the token and merge lists alone; unlike the build, it looks at neither the tokenizer
// model key nor the special ids.
std::expected<std::uint64_t, std::string> quote_mimo_tokenizer(const ggml_runtime::GgufMetadata& metadata) {
    FirstFailure<std::string> run;
    auto tokens = run.value([&] { return ggml_runtime::gguf_tokenizer_string_array(metadata, "tokenizer.ggml.tokens", kOwner); });
    auto merges = run.value([&] { return ggml_runtime::gguf_tokenizer_string_array(metadata, "tokenizer.ggml.merges", kOwner); });
    const auto bytes = run.then([&] { return decoding::quote_gpt2_bpe_tokenizer(**tokens, **merges, kLabel); });
    return std::move(run).result(bytes);
}

std::expected<MimoDecodePrompt, std::string> build_mimo_decode_prompt(const MimoTokenizer& tokenizer, std::uint64_t groups) {
    if (groups == 0) return std::unexpected(std::string("mimo-asr decode prompt requires at least one audio frame group"));
    FirstFailure<std::string> run;
    // Both calls share one run, so a failure on the prefix is the one reported, with this wording
    // put in front.
    auto encode = [&](std::string_view text) {
        return run.then([&] { return decoding::gpt2_bpe_encode(text, tokenizer.bpe.tokens, tokenizer.bpe.merge_ranks, kLabel); },
                        prefixed("mimo-asr decode prompt tokenization failed: "));
    };
    auto prefix = encode("<|im_start|>user\n");
    // Ends with a think block that is already closed and empty, so generation starts behind it.
    const auto suffix = encode(fmt::format("{}<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n", kInstruction));
    if (!run) return std::move(run).failure();
    MimoDecodePrompt prompt;
    prompt.ids = std::move(prefix);
    // Must be computed before sosp is pushed, which takes the slot at the prefix's end. With a
    // prefix of 5 ids and 3 groups, sosp is at 5, the placeholders at 6 to 8 and eosp at 9.
    prompt.audio_start = prompt.ids.size() + 1;
    prompt.audio_count = groups;
    prompt.ids.push_back(tokenizer.special.sosp);
    prompt.ids.insert(prompt.ids.end(), groups, tokenizer.special.empty);
    prompt.ids.push_back(tokenizer.special.eosp);
    prompt.ids.insert(prompt.ids.end(), suffix.begin(), suffix.end());
    return prompt;
}

std::expected<std::string, std::string> decode_mimo_token_text(const MimoTokenizer& tokenizer, std::span<const std::uint32_t> ids) {
    const auto special = tokenizer.special.in_order();
    return transform_error(decoding::decode_bpe_token_ids(tokenizer.bpe, special, ids), [](const auto& e) { return e.to_string(); });
}

// Tags go first so that the space behind a leading tag is trimmed too: "<chinese> hello " becomes
// "hello".
std::string clean_mimo_transcript_text(std::string_view text) {
    std::string out(text);
    erase_all(out, "<chinese>");
    erase_all(out, "<english>");
    return std::string(trim_unicode_whitespace(out));
}

}  // namespace vestral::models::mimo_asr
