#pragma once
// The decoder's weights read by name from the prepared runtime's payloads into a static tensor
// arena: linear weights as stored (f16, quantised, or f32 made f16) in [input, output] order,
// norms, biases and tables as f32. The persistent decoder keeps its arena for the runtime's
// life.
#include <cstdint>
#include <expected>
#include <vector>

#include "execution/loaded_weight_set.h"
#include "ggml_runtime/cpu_graph.h"
#include "models/whisper/decoder/decoder_seam.h"
#include "models/whisper/import/errors.h"
#include "models/whisper/import/ggml_tensor_binding.h"
#include "nn/decoder.h"

namespace vestral::models::whisper {

struct WhisperDecoderDims {
    std::uint64_t layers = 0;
    std::uint64_t hidden = 0;
    std::uint64_t heads = 0;
    std::uint64_t head_dim = 0;
    std::uint64_t ffn = 0;
    std::uint64_t vocab = 0;
    std::uint64_t max_positions = 0;
    std::uint64_t encoder_frames = 0;
    bool operator==(const WhisperDecoderDims&) const = default;
};
WhisperDecoderDims whisper_decoder_dims(const WhisperDecoderTensorBinding& binding, std::uint64_t encoder_frames);

struct DecoderArenaLayer {
    nn::DecoderLayerWeights layer;
    // The projections of the encoder output into cross-attention keys and values.
    ggml_tensor* cross_k_weight = nullptr;
    ggml_tensor* cross_v_weight = nullptr;
    ggml_tensor* cross_v_bias = nullptr;
};

struct DecoderArenaContents {
    // Pack weights already on the arena's backend: a matrix whose loaded tensor has the stored
    // form is used in place instead of copied. Quantized ones always (the cross-attention key
    // and value projections only with `use_loaded_f16`); f16 ones only with `use_loaded_f16`.
    const ggml_runtime::LoadedWeightSet* loaded = nullptr;
    bool use_loaded_f16 = false;
};

struct DecoderArenaWeights {
    std::vector<DecoderArenaLayer> layers;
    ggml_tensor* token_embedding = nullptr;
    ggml_tensor* positional = nullptr;
    ggml_tensor* norm_weight = nullptr;
    ggml_tensor* norm_bias = nullptr;
    ggml_tensor* output_projection = nullptr;
    std::uint64_t step_weight_bytes = 0;  // layer matrices and output projection, read once per step
    std::uint64_t borrowed = 0;           // matrices used in place from the loaded pack weights
};

struct DecoderArenaTimings {
    std::uint64_t embeddings_ms = 0;
    std::uint64_t weights_ms = 0;
    std::uint64_t upload_ms = 0;
    std::uint64_t upload_count = 0;
    std::uint64_t upload_bytes = 0;
};

// True when any of the decoder's weights is held as quantized bytes.
bool whisper_decoder_has_quantized_weights(const WhisperDecoderTensorBinding& binding, const DecoderTensorSource& source);

// Tensor slots an arena of these weights needs.
std::uint64_t whisper_decoder_arena_tensors(std::uint64_t layers);

std::expected<DecoderArenaWeights, WhisperDecoderGraphError> load_whisper_decoder_arena(
    ggml_runtime::StaticTensorArena& arena, const WhisperDecoderTensorBinding& binding, const DecoderTensorSource& source,
    const WhisperDecoderDims& dims, DecoderArenaContents contents, DecoderArenaTimings& timings);

}  // namespace vestral::models::whisper
