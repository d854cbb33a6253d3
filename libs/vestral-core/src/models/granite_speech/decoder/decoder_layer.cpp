#include "models/granite_speech/decoder/decoder_layer.h"

#include <cassert>

#include "nn/decoder.h"
#include "nn/norm.h"
#include "nn/rotary.h"

namespace vestral::models::granite_speech {

using namespace ggml_runtime;

namespace {

constexpr nn::NormStageLabels kNormLabels{"rms_norm", "rms_norm_scale", nullptr};
constexpr const char* kLayer = "decoder_layer";

ggml_tensor* project(nn::GraphBuilder& b, ggml_tensor* weight, ggml_tensor* x, std::uint64_t in, std::uint64_t out, const char* reshape_label,
                     const char* product_label) {
    return b.mul_mat(b.reshape_2d(weight, in, out, reshape_label), x, product_label);
}

}  // namespace

const GraniteLayerWeights& granite_layer_weights(const GraniteDecoderHandles& handles, std::uint64_t layer) {
    assert(layer < handles.layers.size());
    return handles.layers[layer];
}

RopeParams granite_rope_params(nn::GraphBuilder& b, const GraniteDecoderConfig& c, std::uint64_t n_ctx_orig, const char* label) {
    return nn::rotary_params(b, c.head_dim, nn::RotaryPairs::Halves, n_ctx_orig, c.rope_theta, label);
}

bool granite_gpu_graph(const RunnerGraph& g) { return g.backend_kind != GraphBackendKind::Cpu; }

GraniteQkv granite_attention_input(nn::GraphBuilder& b, ggml_tensor* x, ggml_tensor* positions, const GraniteLayerWeights& w,
                                   const GraniteDecoderConfig& c, std::uint64_t n, const RopeParams& rope) {
    ggml_tensor* xn = nn::rms_norm(b, x, c.rms_norm_eps, w.input_layernorm, kNormLabels);
    const std::uint64_t hd = c.head_dim, heads = c.num_attention_heads, kv_heads = c.num_key_value_heads, h = c.hidden_size;
    const auto split = [&](ggml_tensor* t, std::uint64_t n_heads) { return b.reshape_3d(t, hd, n_heads, n, kLayer); };
    ggml_tensor* q = split(project(b, w.q_proj, xn, h, heads * hd, "q_proj_reshape", "q_proj"), heads);
    ggml_tensor* k = split(project(b, w.k_proj, xn, h, kv_heads * hd, "k_proj_reshape", "k_proj"), kv_heads);
    ggml_tensor* v = split(project(b, w.v_proj, xn, h, kv_heads * hd, "v_proj_reshape", "v_proj"), kv_heads);
    ggml_tensor* out[3] = {b.rope(q, positions, rope, kLayer), b.rope(k, positions, rope, kLayer), v};
    for (ggml_tensor*& t : out) {
        t = b.permute(t, 0, 2, 1, 3, kLayer);
        if (!granite_gpu_graph(b.graph())) t = b.cont(t, kLayer);
    }
    return {out[0], out[1], out[2]};
}

ggml_tensor* granite_attention_output_mlp(nn::GraphBuilder& b, ggml_tensor* x, ggml_tensor* attended, const GraniteLayerWeights& w,
                                          const GraniteDecoderConfig& c, std::uint64_t n, bool token_major) {
    const std::uint64_t qw = c.num_attention_heads * c.head_dim;
    if (!token_major) attended = b.cont(b.permute(attended, 0, 2, 1, 3, kLayer), kLayer);
    ggml_tensor* o = project(b, w.o_proj, b.reshape_2d(attended, qw, n, kLayer), qw, c.hidden_size, "o_proj_reshape", "o_proj");
    ggml_tensor* h = b.add(x, b.scale(o, c.residual_multiplier, kLayer), kLayer);
    ggml_tensor* hn = nn::rms_norm(b, h, c.rms_norm_eps, w.post_attention_layernorm, kNormLabels);
    ggml_tensor* act = b.silu(project(b, w.gate_proj, hn, c.hidden_size, c.intermediate_size, "gate_proj_reshape", "gate_proj"), kLayer);
    ggml_tensor* m = b.mul(act, project(b, w.up_proj, hn, c.hidden_size, c.intermediate_size, "up_proj_reshape", "up_proj"), kLayer);
    ggml_tensor* down = project(b, w.down_proj, m, c.intermediate_size, c.hidden_size, "down_proj_reshape", "down_proj");
    return b.add(h, b.scale(down, c.residual_multiplier, kLayer), kLayer);
}

ggml_tensor* granite_logits(nn::GraphBuilder& b, ggml_tensor* x, const GraniteDecoderHandles& h, const GraniteDecoderConfig& c,
                            std::uint64_t rows, const GraniteHeadLabels& labels) {
    ggml_tensor* xn = nn::rms_norm(b, x, c.rms_norm_eps, h.final_norm, kNormLabels);
    ggml_tensor* head = b.reshape_2d(h.lm_head, c.hidden_size, c.vocab_size, labels.head_reshape);
    ggml_tensor* last = labels.last_hidden != nullptr ? nn::last_token_hidden_view(b, xn, c.hidden_size, rows, labels.last_hidden) : xn;
    return b.scale(b.mul_mat(head, last, labels.head), 1.0f / c.logits_scaling, labels.logits_scale);
}

std::vector<float> granite_causal_mask(std::uint64_t n) {
    std::vector<float> mask(n * n, 0.0f);
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = i + 1; j < n; ++j) mask[i * n + j] = kGraniteMaskHidden;
    }
    return mask;
}

}  // namespace vestral::models::granite_speech
