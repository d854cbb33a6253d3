#pragma once
// Contextual biasing: each hotword phrase becomes one 768-wide context row (a two-layer
// bidirectional LSTM over its character embeddings, a projection and a layer norm), and a 4-head
// attention from every encoder frame to those rows, a combiner, a residual and a layer norm bias
// the encoder rows the rescoring reads. Weights are loaded into runners of their own per request.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ggml_runtime/cpu_graph.h"
#include "models/dolphin/decoder/joint_decode_records.h"
#include "models/dolphin/runtime/weights.h"

namespace vestral::models::dolphin {

inline constexpr std::uint64_t kDolphinHotwordWidth = 768;

// One id list per phrase: each character's own token, else <unk>, else dropped.
std::vector<std::vector<std::uint32_t>> tokenize_dolphin_hotwords(std::span<const std::string> hotwords, std::span<const std::string> vocabulary);

// (1 + phrases) × 768 rows, row 0 from the one-token item [0].
std::expected<std::vector<float>, DolphinHotwordContextError> embed_dolphin_hotwords(const DolphinRuntimeWeights& weights,
                                                                                   const std::vector<std::vector<std::uint32_t>>& phrases,
                                                                                   std::uint64_t vocab_size, ggml_runtime::GraphBackendKind placement);

// frames × 768, frame-major.
std::expected<std::vector<float>, DolphinHotwordContextError> bias_dolphin_encoder_output(const DolphinRuntimeWeights& weights,
                                                                                        std::span<const float> encoder_out, std::uint64_t frames,
                                                                                        std::span<const float> context_rows,
                                                                                        ggml_runtime::GraphBackendKind placement);

}  // namespace vestral::models::dolphin
