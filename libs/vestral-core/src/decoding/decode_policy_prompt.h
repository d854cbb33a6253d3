#pragma once
// Building a family's greedy request from its decode policy: audio-marker stop ids, Whisper's
// suppressed ids, and the phrase-bias entries encoded by the family's tokenizer.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "arch/registry_error.h"
#include "decoding/decode_policy.h"
#include "decoding/phrase_bias_encoding.h"
#include "decoding/seq2seq_greedy.h"

namespace vestral::decoding {

struct Seq2SeqDecodeOptions {
    std::vector<std::uint32_t> prompt_tokens;
    std::size_t vocab_size = 0;
    std::size_t max_generated_tokens = 0;
    std::uint32_t eot_token_id = 0;
    BudgetEnd budget_end = BudgetEnd::Fails;
};

// The special-token queries and phrase encoder of a family tokenizer; a token the tokenizer
// lacks is none. A tokenizer without a phrase encoder cannot encode phrases.
class DecodePolicyTokenizer {
public:
    virtual ~DecodePolicyTokenizer() = default;
    virtual std::optional<std::uint32_t> audio_pad_token_id() const { return std::nullopt; }
    virtual std::optional<std::uint32_t> audio_end_token_id() const { return std::nullopt; }
    virtual std::optional<std::uint32_t> sot_token_id() const { return std::nullopt; }
    virtual std::optional<std::uint32_t> transcribe_token_id() const { return std::nullopt; }
    virtual std::optional<std::uint32_t> no_timestamps_token_id() const { return std::nullopt; }
    virtual std::optional<std::uint32_t> token_to_id(std::string_view) const { return std::nullopt; }
    virtual PhraseEncoding encode_phrase(std::string_view) const { return std::optional<TokenSequences>{}; }
};

std::expected<Seq2SeqGreedyRequest, arch::BuiltinRegistryError> build_decode_policy_prompt(
    const DecodePolicyComponents& components, const Seq2SeqDecodeOptions& options, const DecodePolicyTokenizer& tokenizer,
    const std::optional<std::vector<BiasPhrase>>& phrases);

void push_unique_token_id(std::vector<std::uint32_t>& ids, std::optional<std::uint32_t> id);

}  // namespace vestral::decoding
