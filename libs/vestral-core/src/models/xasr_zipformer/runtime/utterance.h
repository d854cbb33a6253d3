#pragma once
// A whole utterance through a prepared runtime: 0.8 s of silence appended, its log-mel rows, every
// chunk decoded, the tokens as text and (when asked for) words with timings.
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "models/xasr_zipformer/runtime/chunk_driver.h"

namespace vestral::models::xasr_zipformer {

inline constexpr std::size_t kXasrTailSilenceSamples = 12'800;

// The emissions of every chunk of the padded audio.
std::expected<XasrDecodeState, std::string> decode_xasr_utterance(XasrZipformerPreparedRuntime& runtime, std::span<const float> samples,
                                                                  const std::function<bool()>& canceled = {});
std::expected<XasrTranscript, std::string> transcribe_xasr_utterance(XasrZipformerPreparedRuntime& runtime, std::span<const float> samples,
                                                                    bool word_timestamps, const std::function<bool()>& canceled = {});

}  // namespace vestral::models::xasr_zipformer
