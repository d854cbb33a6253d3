/*
 * Decides the store's element type from the backend, the head size and the form in which the
 * projections are held; q8_0 needs all three to agree.
 */
#include "models/whisper/decoder/cross_store.h"

#include <algorithm>

namespace vestral::models::whisper {

ggml_type whisper_cross_store_type(const WhisperDecoderTensorBinding& b, const DecoderTensorSource& source,
                                   ggml_runtime::GraphBackendKind backend) {
    const bool whole_blocks = b.head_dim % static_cast<std::uint64_t>(ggml_blck_size(GGML_TYPE_Q8_0)) == 0;
    // all_of holds for an empty list, so a binding without layers is ruled out first.
    const bool quantised = !b.layers.empty() && std::ranges::all_of(b.layers, [&](const WhisperDecoderLayerTensors& l) {
        return source.shared_quantized_bytes(l.cross_attn_k_proj_weight.name) && source.shared_quantized_bytes(l.cross_attn_v_proj_weight.name);
    });
    return backend == ggml_runtime::GraphBackendKind::Cpu && whole_blocks && quantised ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
}

}  // namespace vestral::models::whisper
