#pragma once
// The Whisper tokenizer as the decoding layer sees it: the greedy driver's special-token
// queries, exact token look-ups and phrase-bias encoding over the tokenizer's BPE maps. The
// object borrows the record, which the prepared runtime keeps alive for the whole decode.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "decoding/decode_policy_prompt.h"
#include "models/whisper/tokenizer/tokenizer.h"

namespace vestral::models::whisper {

class WhisperDecodingTokenizer final : public decoding::DecodePolicyTokenizer {
public:
    explicit WhisperDecodingTokenizer(const WhisperTokenizer& tokenizer) : tokenizer_(tokenizer) {}
    std::optional<std::uint32_t> sot_token_id() const override { return tokenizer_.sot_id; }
    std::optional<std::uint32_t> transcribe_token_id() const override { return tokenizer_.transcribe_id; }
    std::optional<std::uint32_t> no_timestamps_token_id() const override { return tokenizer_.no_timestamps_id; }
    std::optional<std::uint32_t> token_to_id(std::string_view text) const override { return whisper_token_id(tokenizer_, text); }
    decoding::PhraseEncoding encode_phrase(std::string_view phrase) const override;

private:
    const WhisperTokenizer& tokenizer_;
};

}  // namespace vestral::models::whisper
