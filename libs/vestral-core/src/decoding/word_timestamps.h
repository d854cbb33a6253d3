#pragma once
// Word timestamps of decoded seq2seq segments: each token has one time (spread over the segment
// or given by the family), its added text comes from decoding growing prefixes, each word takes
// the mean time of its tokens, and word bounds sit halfway between neighbouring anchors.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/transcript.h"
#include "decoding/decode_policy.h"

namespace vestral::decoding {

struct TimedToken {
    std::optional<float> confidence;
    std::uint32_t token_id = 0;
    float time = 0;
};

// The family's decode of a token prefix; its failure text is passed through unchanged.
using PrefixTextDecoder = std::function<std::expected<std::string, std::string>(std::span<const std::uint32_t>)>;

// Token times supplied by the caller (Whisper's cross-attention anchors).
std::expected<std::vector<config::WordTimestamp>, std::string> build_seq2seq_word_timestamps(
    std::span<const TimedToken> tokens, float start, float end, DecodeTextRule rule, const PrefixTextDecoder& decode_text);

// Token times spread evenly over [start, end]; token i takes probability i when there is one.
std::expected<std::vector<config::WordTimestamp>, std::string> assign_seq2seq_word_timestamps(
    std::span<const std::uint32_t> ids, std::span<const float> probabilities, float start, float end, DecodeTextRule rule,
    const PrefixTextDecoder& decode_text);

// Whether c starts a new word after `word`: every CJK ideograph is a word of its own.
bool is_word_break_char(char32_t c, std::string_view word);

}  // namespace vestral::decoding
