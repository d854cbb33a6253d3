#pragma once
// A whole utterance through a prepared runtime: 0.8 s of silence appended, its log-mel rows, every
// chunk decoded, the tokens as text and (when asked for) words with timings.
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "models/xasr_zipformer/executor/chunk_driver.h"

namespace vestral::models::xasr_zipformer {

inline constexpr std::size_t kXasrTailSilenceSamples = 12'800;

// Chunks the encoder takes at once when the whole audio is there: every layer weight is read once for
// all of them. The last few chunks of an utterance go one at a time, so a runtime keeps two graphs.
// At the published widths on one thread the layer products reach 0.26 of the FMA peak at 8 and at 16
// (0.18 one at a time), 0.30 at 32 for ~20 MB more graph memory and up to 31 chunks left alone.
inline constexpr std::uint64_t kXasrUtteranceChunks = 16;

// The emissions of every chunk of the padded audio, `chunks` chunks at a time on the host runner.
std::expected<XasrDecodeState, std::string> decode_xasr_utterance(XasrZipformerPreparedRuntime& runtime, std::span<const float> samples,
                                                                  const std::function<bool()>& canceled = {},
                                                                  std::uint64_t chunks = kXasrUtteranceChunks);
std::expected<XasrTranscript, std::string> transcribe_xasr_utterance(XasrZipformerPreparedRuntime& runtime, std::span<const float> samples,
                                                                    bool word_timestamps, const std::function<bool()>& canceled = {});

}  // namespace vestral::models::xasr_zipformer
