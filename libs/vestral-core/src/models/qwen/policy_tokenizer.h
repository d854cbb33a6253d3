#pragma once
// The Qwen3-ASR tokenizer as the greedy decode policy reads it: the audio markers it stops on and
// the phrase encoder of the pack's tokenizer (no phrases without one).
#include <optional>
#include <string_view>

#include "decoding/decode_policy_prompt.h"
#include "models/qwen/pack_contract.h"
#include "models/qwen/tokenizer.h"

namespace vestral::models::qwen {

class Qwen3AsrPolicyTokenizer final : public decoding::DecodePolicyTokenizer {
public:
    Qwen3AsrPolicyTokenizer(const Qwen3AsrModelConfig& config, const Qwen3AsrTokenizer* tokenizer) : config_(config), tokenizer_(tokenizer) {}
    std::optional<std::uint32_t> audio_pad_token_id() const override { return config_.audio_pad_token_id; }
    std::optional<std::uint32_t> audio_end_token_id() const override { return config_.audio_end_token_id; }
    decoding::PhraseEncoding encode_phrase(std::string_view text) const override {
        if (tokenizer_ == nullptr) return std::optional<decoding::TokenSequences>{};
        auto ids = encode_qwen3_asr_text(*tokenizer_, text);
        if (!ids) return std::unexpected(std::move(ids.error()));
        if (ids->empty()) return std::optional<decoding::TokenSequences>{};
        return std::optional<decoding::TokenSequences>{decoding::TokenSequences{std::move(*ids)}};
    }

private:
    const Qwen3AsrModelConfig& config_;
    const Qwen3AsrTokenizer* tokenizer_;
};

}  // namespace vestral::models::qwen
