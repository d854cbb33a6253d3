#pragma once
// One decoder step without the persistent decoder: input embeddings computed on the host, every
// weight the graph uses loaded for this step alone, cross-attention keys and values from the
// request's host cache, and self-attention within the step's own tokens only (nothing of the
// step survives it, so each call carries the whole sequence so far).
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ggml_runtime/cpu_graph.h"
#include "models/whisper/decoder/decoder_seam.h"
#include "models/whisper/import/errors.h"
#include "models/whisper/import/ggml_tensor_binding.h"
#include "models/whisper/decoder/host_cross_cache.h"

namespace vestral::models::whisper {

struct WhisperHostStepInput {
    std::span<const std::uint32_t> tokens;
    std::uint64_t start = 0;            // position of the first token
    std::span<const float> encoder_hidden;  // frames rows of the model width; empty when none is given
    std::uint64_t encoder_frames = 0;
    bool collect_cross_attention = false;
};

struct WhisperHostStepOutput {
    std::vector<float> logits;           // the last token's, one per vocabulary entry
    std::vector<float> cross_attention;  // the last token's profile over the encoder frames, when collected
    std::uint32_t token = 0;             // the greedy pick
};

std::expected<WhisperHostStepOutput, WhisperDecoderGraphError> run_whisper_host_decode_step(
    const WhisperDecoderTensorBinding& binding, const DecoderTensorSource& source, HostCrossAttentionCache& cache,
    const WhisperHostStepInput& input, const ggml_runtime::GraphRunnerOptions& options);

}  // namespace vestral::models::whisper
