#pragma once
// The CTC decode a family runs on its runtime actor: the decode policy's checks, phrase-bias
// tokenization, the prefix beam search, then the GPU correctness trace of every emitted token
// when the thread carries a receipt and the encoder gave evidence for each frame.
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "arch/registry_error.h"
#include "decoding/ctc_prefix_beam.h"
#include "decoding/phrase_bias_encoding.h"
#include "ggml_runtime/graph_lifecycle.h"

namespace vestral::decoding {

struct CtcDecodeInputs {
    std::size_t vocab_size = 0;
    // The pack's own blank, in place of the policy's (a vocabulary of another size).
    std::optional<std::uint32_t> blank_token_id;
    CtcTextDecoder decode_text;
    CtcProgress progress;
};

struct CtcPhraseBiasInputs {
    std::optional<std::vector<BiasPhrase>> phrases;
    PhraseEncoder encoder;
};

using CtcTracedDecodeError = std::variant<arch::BuiltinRegistryError, CtcGreedyDecodeError>;

std::expected<CtcDecodeOutput, CtcTracedDecodeError> run_ctc_decode_traced(
    std::string_view policy_id, CtcFrames frames, const CtcDecodeInputs& inputs, const CtcPhraseBiasInputs& phrase_bias,
    std::optional<std::span<const ggml_runtime::GraphLifecycleEvidence>> evidence_rows);

// The same, with the policy and decode errors turned into the caller's error.
template <class Error>
std::expected<CtcDecodeOutput, Error> run_ctc_decode_on_actor(
    std::string_view policy_id, CtcFrames frames, const CtcDecodeInputs& inputs, const CtcPhraseBiasInputs& phrase_bias,
    const std::function<Error(CtcGreedyDecodeError)>& decode_error,
    const std::function<Error(arch::BuiltinRegistryError)>& policy_error,
    std::optional<std::span<const ggml_runtime::GraphLifecycleEvidence>> evidence_rows) {
    auto output = run_ctc_decode_traced(policy_id, frames, inputs, phrase_bias, evidence_rows);
    if (output) return std::move(*output);
    if (auto* policy = std::get_if<arch::BuiltinRegistryError>(&output.error())) {
        return std::unexpected(policy_error(std::move(*policy)));
    }
    return std::unexpected(decode_error(std::get<CtcGreedyDecodeError>(std::move(output.error()))));
}

}  // namespace vestral::decoding
