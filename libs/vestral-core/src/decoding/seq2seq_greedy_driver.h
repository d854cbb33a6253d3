#pragma once
// The entry a seq2seq family calls to decode one request greedily by its decode-policy id:
// policy look-up, prompt, the greedy loop with the policy's trace hooks and partial text, and
// the policy's text rule on the final text.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "arch/registry_error.h"
#include "decoding/decode_policy_prompt.h"
#include "decoding/seq2seq_greedy.h"

namespace vestral::decoding {

// A policy or prompt refusal, or a failure of the loop; families convert it variant by variant.
struct Seq2SeqDecodeFailure {
    std::variant<arch::BuiltinRegistryError, Seq2SeqGreedyDecodeError> error;
    std::string to_string() const;
    // The request's hot words or their weight are at fault, not the engine.
    bool refuses_request() const;
};

// The family's token decode; its failure arrives converted (TokenizerDecodeFailed).
using Seq2SeqTextDecoder = std::function<std::expected<std::string, Seq2SeqGreedyDecodeError>(std::span<const std::uint32_t>)>;

struct Seq2SeqDecodeHooks {
    std::function<void(std::size_t done, std::size_t total)> progress;  // optional
    std::function<void(const std::string&)> partial_text;               // optional
};

std::expected<Seq2SeqGreedyOutput, Seq2SeqDecodeFailure> run_seq2seq_greedy_decode(
    std::string_view decode_policy_id, const Seq2SeqDecodeOptions& options, const DecodePolicyTokenizer& tokenizer,
    const std::optional<std::vector<BiasPhrase>>& phrases, Seq2SeqGreedyDecoder& decoder, const Seq2SeqTextDecoder& text_decoder,
    const ggml_runtime::JobCancelToken& control, const Seq2SeqDecodeHooks& hooks = {});

}  // namespace vestral::decoding
