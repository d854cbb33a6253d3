#pragma once
// One SenseVoice request on its runtime: the prompt rows of the language, the filterbank, LFR and
// CMVN features, the encoder, then CTC decoding either over the whole logits matrix (the shared
// decoder, with phrase bias) or greedily while the rows are read back; and the transcript without
// its tags.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoding/ctc_greedy.h"
#include "decoding/phrase_bias_encoding.h"
#include "models/sensevoice/runtime.h"
#include "registry/ctc_family_executor.h"

namespace vestral::models::sensevoice {

inline constexpr std::string_view kSenseVoiceDecodePolicy = "sensevoice.greedy.ctc.v0";
inline constexpr float kSenseVoicePhraseBoost = 2.0f;

struct SenseVoiceTranscription {
    std::string text;
    std::optional<std::string> language;
};

// The phrase's encoding, and the same without a leading lone word marker when that is a token of its own.
decoding::PhraseEncoding encode_sensevoice_phrase_bias_variants(const SenseVoiceTokenizer& tokenizer, std::string_view phrase);

// Ids, spans and text over every row, the four prompt rows included.
std::expected<decoding::CtcDecodeOutput, registry::CtcJobError> run_sensevoice_request(SenseVoiceRuntime& runtime, std::span<const float> samples,
                                                                             std::optional<std::string_view> language,
                                                                             const std::optional<std::vector<decoding::BiasPhrase>>& phrase_bias,
                                                                             const decoding::CtcProgress& progress);

std::expected<decoding::CtcDecodeOutput, std::string> run_sensevoice_streamed_greedy(SenseVoiceRuntime& runtime,
                                                                                     std::span<const float> features,
                                                                                     std::span<const std::int32_t> prompt_rows,
                                                                                     const decoding::CtcProgress& progress);

std::expected<SenseVoiceTranscription, registry::CtcJobError> validate_sensevoice_request(SenseVoiceRuntime& runtime, std::span<const float> samples,
                                                                               std::optional<std::string_view> language,
                                                                               const std::optional<std::vector<decoding::BiasPhrase>>& phrase_bias,
                                                                               const decoding::CtcProgress& progress);

}  // namespace vestral::models::sensevoice
