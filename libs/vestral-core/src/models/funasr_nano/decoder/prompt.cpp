/*
 * Turns a count of audio rows into the token ids of the decode prompt, and encoder frame counts
 * into that row count. The ids are the encoded prefix, one placeholder per row and the encoded
 * suffix.
 */
#include "models/funasr_nano/decoder/prompt.h"

#include <fmt/format.h>

#include <algorithm>

namespace vestral::models::funasr_nano {

std::string FunasrNanoPromptError::to_string() const {
    if (kind == Kind::NoAudioFrame) return "funasr-nano decode prompt requires at least one audio frame";
    return fmt::format("funasr-nano decode prompt tokenization failed: {}", message);
}

std::expected<FunasrNanoPromptTokens, FunasrNanoPromptError> build_funasr_nano_prompt_tokens(const FunasrNanoPackTokenizer& tokenizer,
                                                                                           std::uint64_t audio_rows) {
    using K = FunasrNanoPromptError::Kind;
    if (audio_rows == 0) return std::unexpected(FunasrNanoPromptError{K::NoAudioFrame, {}});
    auto prefix = decoding::encode_with_gguf_bpe_tokenizer(tokenizer.tokenizer, kFunasrNanoPromptPrefix);
    if (!prefix) return std::unexpected(FunasrNanoPromptError{K::Tokenization, std::move(prefix.error())});
    auto suffix = decoding::encode_with_gguf_bpe_tokenizer(tokenizer.tokenizer, kFunasrNanoPromptSuffix);
    if (!suffix) return std::unexpected(FunasrNanoPromptError{K::Tokenization, std::move(suffix.error())});
    FunasrNanoPromptTokens out;
    out.ids.reserve(prefix->size() + audio_rows + suffix->size());
    out.ids = std::move(*prefix);
    out.audio_start = out.ids.size();
    out.audio_length = audio_rows;
    // The placeholder id is the one that also opens each ChatML turn, so the audio span can be
    // found only through audio_start and audio_length, not by searching for the id.
    out.ids.insert(out.ids.end(), audio_rows, tokenizer.chatml_im_start_token_id);
    out.ids.insert(out.ids.end(), suffix->begin(), suffix->end());
    return out;
}

// Each subtraction clamps at zero so short inputs don't wrap. F = 9 gives l1 = 1 + 8/2 = 5, then 1
// + 4/4 = 2 rows, while F = 8 gives 1. F = 0 also yields 1, so callers must handle zero frames
// first.
std::uint64_t funasr_nano_audio_token_count(std::uint64_t encoder_frames) {
    auto clamp_sub = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
    const std::uint64_t l1 = 1 + (clamp_sub(encoder_frames, 3) + 2) / 2;
    return 1 + (clamp_sub(l1, 3) + 2) / 4;
}

}  // namespace vestral::models::funasr_nano
