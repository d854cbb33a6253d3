/*
 * Builds the spec of one graph by copying the runtime's settings next to the graph's own counts;
 * the attention choice is the one value computed here.
 */
#include "models/qwen_decoder/layer_spec.h"

namespace vestral::models::qwen_decoder {

nn::LlmDecoderLayerSpec whole_decoder_layer_spec(const QwenDecoderRuntime& rt, std::uint64_t token_count, std::uint64_t n_seq,
                                                 std::uint64_t span, const ggml_runtime::RopeParams& rope, bool export_kv) {
    nn::LlmDecoderLayerSpec s;
    s.d_model = rt.geometry.d_model;
    s.head_dim = rt.geometry.head_dim;
    s.n_heads = rt.geometry.n_heads;
    s.n_kv_heads = rt.geometry.n_kv_heads;
    s.q_width = rt.q_width;
    // Keys and values share one width.
    s.k_width = rt.kv_width;
    s.v_width = rt.kv_width;
    s.token_count = token_count;
    s.n_seq = n_seq;
    s.rope = rope;
    s.rms_eps = rt.rms_epsilon;
    s.host_kv_type = rt.host_kv_element_type;
    s.resident_kv_type = rt.resident_kv_element_type;
    s.native_gqa = rt.native_gqa_lane;
    // On a GPU backend, 3 tokens over a span of 33 turn flash attention off, while 2 tokens or a
    // span of 32 keep it on.
    s.flash_attention = !(rt.runner.backend_kind == ggml_runtime::GraphBackendKind::Gpu && token_count >= 3 && span >= 33);
    s.flash_f32_precision = rt.flash_f32_precision;
    s.export_layer_kv = export_kv;
    return s;
}

}  // namespace vestral::models::qwen_decoder
