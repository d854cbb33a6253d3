#pragma once
// The decoder's layers over the embedded tokens of one step, then the final norm and the output
// projection of the last token; the same graph whether the weights, self-attention planes and
// cross-attention keys and values live in the persistent decoder or were loaded for one step.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "models/whisper/decoder/decoder_weight_arena.h"
#include "models/whisper/import/errors.h"
#include "models/whisper/runtime/graph_op_errors.h"
#include "nn/decoder.h"
#include "nn/resident_kv.h"

namespace vestral::models::whisper {

// `cache_rows` is the row count of the self-attention planes; with several sequences each one's
// cross-attention rows start `cross_rows` rows after the previous one's.
nn::DecoderLayerConfig whisper_decoder_layer_config(const WhisperDecoderDims& dims, std::uint64_t tokens, std::uint64_t rows,
                                                    std::uint64_t position_offset, std::uint64_t cache_rows,
                                                    std::uint64_t n_seq = 1, std::uint64_t cross_rows = 0);

struct WhisperDecoderStack {
    const WhisperDecoderDims& dims;
    const DecoderArenaWeights& weights;
    std::span<const nn::ResidentKvLayer> self_kv;
    std::span<const nn::CrossKvPlanes> cross;
    nn::DecoderLayerConfig config;
    ggml_tensor* row_indices = nullptr;  // where the new keys and values go; none: at the position offset
    ggml_tensor* fixed_mask = nullptr;   // the visible rows; none: a step of one token sees every row
};

// The logits tensor [vocab, S], of each sequence's last token; a step of several tokens brings its mask.
// With `cross_weights`, also the last layer's attention weights of the last token over the
// encoder frames, [frames, 1, heads].
// A refusal inside the layers reads as the stack's failure, one before or after them as the refused step.
ggml_tensor* whisper_decoder_logits(DecoderGraphBuild& build, ggml_tensor* hidden, const WhisperDecoderStack& stack, ggml_tensor** cross_weights);

}  // namespace vestral::models::whisper
