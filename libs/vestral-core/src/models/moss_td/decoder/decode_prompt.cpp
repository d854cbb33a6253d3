/*
 * Builds the token prompt for a number of audio rows and records where the audio pads sit in it.
 * The fixed texts before and after the audio are tokenized, while the audio span is assembled
 * directly from token ids, with time markers among the pads. Pad positions are first taken
 * relative to that span and shifted once the prefix length is known. The fixed-token count is
 * obtained by building a real prompt, so it follows any change to the texts.
 */
#include "models/moss_td/decoder/decode_prompt.h"

#include <fmt/format.h>

#include "common/first_failure.h"
#include "common/overloaded.h"

namespace vestral::models::moss_td {

namespace {

constexpr std::string_view kSystemText = "You are a helpful assistant.";
constexpr std::string_view kInstruction =
    "请将音频转写为文本，每一段需以起始时间戳和说话人编号（[S01]、[S02]、[S03]…）开头，正文为对应的语音内容，并在段末标注结束时间戳，以清晰标明该段语音范围。";

using PromptError = MossTdDecodePromptError;

std::expected<std::vector<std::uint32_t>, PromptError> encode_prompt_text(const MossTdTokenizer& tokenizer, const std::string& text) {
    auto ids = decoding::encode_with_gguf_bpe_tokenizer(tokenizer.bpe, text);
    if (!ids) return std::unexpected(PromptError{PromptError::Tokenization{std::move(ids.error())}});
    return std::move(*ids);
}

// Writes the number as one token per decimal digit, most significant first, so 15 becomes the
// tokens for 1 and 5. The ids bypass the BPE encoder, which might merge digits.
void append_digits(const MossTdTokenizer& tokenizer, std::uint64_t value, std::vector<std::uint32_t>& out) {
    const std::string digits = std::to_string(value);
    for (char c : digits) out.push_back(tokenizer.digit_token_ids[static_cast<std::size_t>(c - '0')]);
}

}  // namespace

std::string MossTdDecodePromptError::to_string() const {
    return std::visit(Overloaded{[](const NoAudioToken&) { return std::string("moss-transcribe-diarize decode prompt requires at least one audio token"); },
                                 [](const Tokenization& e) { return fmt::format("moss-transcribe-diarize decode prompt tokenization failed: {}", e.message); },
                                 [](const Overflow& e) {
                                     return fmt::format("moss-transcribe-diarize decode prompt shape arithmetic overflowed during {}", e.quantity);
                                 }},
                      kind);
}

std::expected<MossTdDecodePrompt, MossTdDecodePromptError> build_moss_td_decode_prompt(const MossTdTokenizer& tokenizer, std::size_t n) {
    if (n == 0) return std::unexpected(PromptError{PromptError::NoAudioToken{}});
    FirstFailure<PromptError> encoded;
    const auto prefix = encoded.take([&] { return encode_prompt_text(tokenizer, fmt::format("<|im_start|>system\n{}<|im_end|>\n<|im_start|>user\n", kSystemText)); });
    const auto suffix = encoded.take([&] { return encode_prompt_text(tokenizer, fmt::format("\n{}<|im_end|>\n<|im_start|>assistant\n", kInstruction)); });
    // Prefix and suffix are used below only once both encodings have succeeded.
    if (auto ok = std::move(encoded).status(); !ok) return std::unexpected(std::move(ok.error()));

    // 12.5 rows a second; a marker of 5 k seconds after the 62 k-th pad, none for a partial span.
    const std::uint64_t seconds = 2 * static_cast<std::uint64_t>(n) / 25;
    std::vector<std::uint32_t> body;
    body.reserve(n + n / 40);
    std::vector<std::size_t> pads;
    pads.reserve(n);
    // Takes a total, not an increment, so digits already in the body do not disturb the pad count.
    auto add_pads_until = [&](std::size_t count) {
        while (pads.size() < count) {
            pads.push_back(body.size());
            body.push_back(tokenizer.audio_pad_token_id);
        }
    };
    // A marker k needs at least 62.5 k rows, so its 62 k pads never exceed n and at least one pad
    // follows the last marker.
    for (std::uint64_t k = 1; k * kMossTdSecondsPerMarker <= seconds; ++k) {
        add_pads_until(k * kMossTdPadsPerMarker);
        append_digits(tokenizer, k * kMossTdSecondsPerMarker, body);
    }
    add_pads_until(n);

    MossTdDecodePrompt prompt;
    prompt.token_ids.reserve(prefix.size() + body.size() + suffix.size() + 2);
    prompt.token_ids.assign(prefix.begin(), prefix.end());
    // The extra one is the audio start token. With 63 rows and a 10-token prefix the offset is 11:
    // the first 62 pads land on 11 to 72, the digit 5 on 73 and the last pad on 74.
    const std::size_t offset = prompt.token_ids.size() + 1;
    prompt.token_ids.push_back(tokenizer.audio_start_token_id);
    prompt.token_ids.insert(prompt.token_ids.end(), body.begin(), body.end());
    prompt.token_ids.push_back(tokenizer.audio_end_token_id);
    prompt.token_ids.insert(prompt.token_ids.end(), suffix.begin(), suffix.end());
    for (std::size_t& at : pads) at += offset;
    prompt.audio_positions = std::move(pads);
    return prompt;
}

std::expected<std::size_t, std::string> count_moss_td_prompt_fixed_tokens(const MossTdTokenizer& tokenizer) {
    // One row is below the first marker, so no digit tokens enter this count; the markers of
    // longer audio come on top of it.
    auto prompt = build_moss_td_decode_prompt(tokenizer, 1);
    if (!prompt) return std::unexpected(prompt.error().to_string());
    if (prompt->token_ids.empty()) return std::unexpected(std::string("one-token prompt did not contain its audio span"));
    return prompt->token_ids.size() - 1;
}

}  // namespace vestral::models::moss_td
