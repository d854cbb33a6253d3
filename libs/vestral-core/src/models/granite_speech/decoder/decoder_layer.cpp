#include "models/granite_speech/decoder/decoder_layer.h"

#include <cassert>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "nn/decoder.h"
#include "nn/llm_decoder.h"
#include "nn/norm.h"
#include "models/granite_speech/decoder/graph_step.h"

namespace vestral::models::granite_speech {

using namespace ggml_runtime;
using GE = GraniteDecoderError;

namespace {

constexpr nn::NormStageLabels kNormLabels{"rms_norm", "rms_norm_scale", nullptr};

std::expected<ggml_tensor*, GE> project(RunnerGraph& g, ggml_tensor* weight, ggml_tensor* x, std::uint64_t in, std::uint64_t out,
                                        const char* reshape_label, const char* product_label) {
    GRANITE_TRY(w, at(reshape_label, checked_reshape_2d(g, weight, in, out)));
    return at(product_label, checked_mul_mat(g, w, x, false));
}

}  // namespace

const GraniteLayerWeights& granite_layer_weights(const GraniteDecoderHandles& handles, std::uint64_t layer) {
    assert(layer < handles.layers.size());
    return handles.layers[layer];
}

std::expected<RopeParams, GgmlCpuGraphError> granite_rope_params(const GraniteDecoderConfig& c, std::uint64_t n_ctx_orig) {
    return nn::llm_rope_params(c.head_dim, n_ctx_orig, c.rope_theta);
}

bool granite_gpu_graph(const RunnerGraph& g) { return g.backend_kind != GraphBackendKind::Cpu; }

std::expected<GraniteQkv, GE> granite_attention_input(RunnerGraph& g, ggml_tensor* x, ggml_tensor* positions, const GraniteLayerWeights& w,
                                                      const GraniteDecoderConfig& c, std::uint64_t n, const RopeParams& rope) {
    GRANITE_TRY(xn, at(nn::rms_norm_graph(g, x, c.rms_norm_eps, w.input_layernorm, kNormLabels)));
    const std::uint64_t hd = c.head_dim, qw = c.num_attention_heads * hd, kvw = c.num_key_value_heads * hd;
    GRANITE_TRY(wq, at("q_proj_reshape", checked_reshape_2d(g, w.q_proj, c.hidden_size, qw)));
    GRANITE_TRY(wk, at("k_proj_reshape", checked_reshape_2d(g, w.k_proj, c.hidden_size, kvw)));
    GRANITE_TRY(wv, at("v_proj_reshape", checked_reshape_2d(g, w.v_proj, c.hidden_size, kvw)));
    GRANITE_TRY(q, at("q_proj", checked_mul_mat(g, wq, xn, false)));
    GRANITE_TRY(k, at("k_proj", checked_mul_mat(g, wk, xn, false)));
    GRANITE_TRY(v, at("v_proj", checked_mul_mat(g, wv, xn, false)));
    const char* L = "decoder_layer";
    GRANITE_TRY(q3, at(L, checked_reshape_3d(g, q, hd, c.num_attention_heads, n)));
    GRANITE_TRY(k3, at(L, checked_reshape_3d(g, k, hd, c.num_key_value_heads, n)));
    GRANITE_TRY(v3, at(L, checked_reshape_3d(g, v, hd, c.num_key_value_heads, n)));
    GRANITE_TRY(q_rot, at(L, checked_rope_ext(g, q3, positions, rope)));
    GRANITE_TRY(k_rot, at(L, checked_rope_ext(g, k3, positions, rope)));
    ggml_tensor* out[3] = {q_rot, k_rot, v3};
    for (ggml_tensor*& t : out) {
        GRANITE_TRY(p, at(L, checked_permute(g, t, 0, 2, 1, 3)));
        t = p;
        if (!granite_gpu_graph(g)) {
            GRANITE_TRY(contiguous, at(L, checked_cont(g, t)));
            t = contiguous;
        }
    }
    return GraniteQkv{out[0], out[1], out[2]};
}

std::expected<ggml_tensor*, GE> granite_attention_output_mlp(RunnerGraph& g, ggml_tensor* x, ggml_tensor* attended, const GraniteLayerWeights& w,
                                                             const GraniteDecoderConfig& c, std::uint64_t n, bool token_major) {
    const char* L = "decoder_layer";
    const std::uint64_t qw = c.num_attention_heads * c.head_dim;
    if (!token_major) {
        GRANITE_TRY(p, at(L, checked_permute(g, attended, 0, 2, 1, 3)));
        GRANITE_TRY(contiguous, at(L, checked_cont(g, p)));
        attended = contiguous;
    }
    GRANITE_TRY(rows, at(L, checked_reshape_2d(g, attended, qw, n)));
    GRANITE_TRY(o, project(g, w.o_proj, rows, qw, c.hidden_size, "o_proj_reshape", "o_proj"));
    GRANITE_TRY(o_scaled, at(L, checked_scale(g, o, c.residual_multiplier)));
    GRANITE_TRY(h, at(L, checked_add(g, x, o_scaled)));
    GRANITE_TRY(hn, at(nn::rms_norm_graph(g, h, c.rms_norm_eps, w.post_attention_layernorm, kNormLabels)));
    GRANITE_TRY(wg, at("gate_proj_reshape", checked_reshape_2d(g, w.gate_proj, c.hidden_size, c.intermediate_size)));
    GRANITE_TRY(wu, at("up_proj_reshape", checked_reshape_2d(g, w.up_proj, c.hidden_size, c.intermediate_size)));
    GRANITE_TRY(wd, at("down_proj_reshape", checked_reshape_2d(g, w.down_proj, c.intermediate_size, c.hidden_size)));
    GRANITE_TRY(gate, at("gate_proj", checked_mul_mat(g, wg, hn, false)));
    GRANITE_TRY(act, at(L, checked_silu(g, gate)));
    GRANITE_TRY(up, at("up_proj", checked_mul_mat(g, wu, hn, false)));
    GRANITE_TRY(m, at(L, checked_mul(g, act, up)));
    GRANITE_TRY(d, at("down_proj", checked_mul_mat(g, wd, m, false)));
    GRANITE_TRY(d_scaled, at(L, checked_scale(g, d, c.residual_multiplier)));
    return at(L, checked_add(g, h, d_scaled));
}

std::expected<ggml_tensor*, GE> granite_naive_attention(RunnerGraph& g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                                                        float scale, const GraniteAttentionLabels& labels) {
    GRANITE_TRY(s, at(labels.scores, checked_mul_mat(g, k, q, false)));
    GRANITE_TRY(p, at(labels.softmax, checked_soft_max_ext(g, s, mask, scale, 0.0f)));
    if (v->type != GGML_TYPE_F32 && v->type != GGML_TYPE_F16 && v->type != GGML_TYPE_I32) {
        return std::unexpected(GE::graph(labels.v_transpose, graph_error::unsupported("operation input type is unsupported")));
    }
    GRANITE_TRY(vt, at(labels.v_transpose, checked_transpose(g, v)));
    GRANITE_TRY(vt_cont, at(labels.v_cont, checked_cont(g, vt)));
    return at(labels.attended, checked_mul_mat(g, vt_cont, p, false));
}

std::expected<ggml_tensor*, GE> granite_logits(RunnerGraph& g, ggml_tensor* x, const GraniteDecoderHandles& h, const GraniteDecoderConfig& c,
                                               std::uint64_t rows, const GraniteHeadLabels& labels) {
    GRANITE_TRY(xn, at(nn::rms_norm_graph(g, x, c.rms_norm_eps, h.final_norm, kNormLabels)));
    GRANITE_TRY(head, at(labels.head_reshape, checked_reshape_2d(g, h.lm_head, c.hidden_size, c.vocab_size)));
    ggml_tensor* last = xn;
    if (labels.last_hidden != nullptr) {
        GRANITE_TRY(view, at(labels.last_hidden, nn::last_token_hidden_view(g, xn, c.hidden_size, rows)));
        last = view;
    }
    GRANITE_TRY(logits, at(labels.head, checked_mul_mat(g, head, last, false)));
    return at(labels.logits_scale, checked_scale(g, logits, 1.0f / c.logits_scaling));
}

std::vector<float> granite_causal_mask(std::uint64_t n) {
    std::vector<float> mask(n * n, 0.0f);
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = i + 1; j < n; ++j) mask[i * n + j] = kGraniteMaskHidden;
    }
    return mask;
}

}  // namespace vestral::models::granite_speech
