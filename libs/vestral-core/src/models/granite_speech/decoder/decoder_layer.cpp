/*
 * Translates Granite's config and weight handles into the shared decoder builder's spec and weight
 * records, and adds the nodes to the caller's graph. Layers can be built in two ways:
 * granite_attention_input and granite_attention_output_mlp are the halves around an attention the
 * caller builds itself, while granite_resident_layers builds the whole stack over the arena's
 * planes. granite_logits then turns the final hidden rows into scores. The backend kind decides
 * whether projections are copied and whether flash attention is used.
 */
#include "models/granite_speech/decoder/decoder_layer.h"

#include <cassert>

#include "nn/decoder.h"
#include "nn/llm_decoder.h"
#include "nn/norm.h"
#include "nn/rotary.h"

namespace vestral::models::granite_speech {

using namespace ggml_runtime;

namespace {

constexpr nn::NormStageLabels kNormLabels{"rms_norm", "rms_norm_scale", nullptr};
constexpr const char* kLayer = "decoder_layer";
// Every weight is reshaped to its used shape before its product; attention is the graph's own.
constexpr nn::LlmDecoderLayerLabels kLayerLabels{.attn_norm = kNormLabels,
                                                 .ffn_norm = kNormLabels,
                                                 .q_reshape = "q_proj_reshape",
                                                 .k_reshape = "k_proj_reshape",
                                                 .v_reshape = "v_proj_reshape",
                                                 .q = "q_proj",
                                                 .k = "k_proj",
                                                 .v = "v_proj",
                                                 .layer = kLayer,
                                                 .o_reshape = "o_proj_reshape",
                                                 .o = "o_proj",
                                                 .gate_reshape = "gate_proj_reshape",
                                                 .up_reshape = "up_proj_reshape",
                                                 .down_reshape = "down_proj_reshape",
                                                 .gate = "gate_proj",
                                                 .up = "up_proj",
                                                 .down = "down_proj"};

// The layer's labels with the plane writes (each a root when its root label is set) and the
// attention of one resident graph.
constexpr nn::LlmDecoderLayerLabels resident_labels(const char* k_set_rows, const char* k_root, const char* v_set_rows, const char* v_root,
                                                    const char* flash, nn::KeyValueAttentionLabels naive) {
    // Starting from the common labels keeps the norm, projection and MLP names equal in all
    // graphs; only the plane writes and the attention differ. Flash and step-by-step attention
    // labels are both filled in, because the backend picks between them later.
    nn::LlmDecoderLayerLabels l = kLayerLabels;
    l.k_set_rows = k_set_rows;
    l.k_root = k_root;
    l.v_set_rows = v_set_rows;
    l.v_root = v_root;
    l.flash = flash;
    l.attention = naive;
    return l;
}

// One sequence of n rows, each residual branch × residual_multiplier, the scores × attention_multiplier.
nn::LlmDecoderLayerSpec layer_spec(const GraniteDecoderConfig& c, std::uint64_t n, const RopeParams& rope = {},
                                   const nn::LlmDecoderLayerLabels* labels = &kLayerLabels) {
    // Projection widths come from the head counts, not from hidden_size: 8 heads, 2 KV heads and
    // head_dim 16 give q = 128 and kv = 32.
    const std::uint64_t q = c.num_attention_heads * c.head_dim, kv = c.num_key_value_heads * c.head_dim;
    return {.d_model = c.hidden_size, .head_dim = c.head_dim, .n_heads = c.num_attention_heads, .n_kv_heads = c.num_key_value_heads,
            .q_width = q, .k_width = kv, .v_width = kv, .token_count = n, .n_seq = 1, .rope = rope, .rms_eps = c.rms_norm_eps,
            .residual_multiplier = c.residual_multiplier, .attention_scale = c.attention_multiplier, .ffn_width = c.intermediate_size,
            .labels = labels};
}

nn::LlmDecoderLayerWeights llm_weights(const GraniteLayerWeights& w) {
    // The numbered projections are query, key and value in that order. Key and value have the same
    // width, so swapping them would still build but compute something else.
    return {.projection1 = w.q_proj, .projection2 = w.k_proj, .projection3 = w.v_proj, .attn_norm = w.input_layernorm, .output = w.o_proj,
            .ffn_norm = w.post_attention_layernorm, .gate = w.gate_proj, .up = w.up_proj, .down = w.down_proj};
}

}  // namespace

// The seed graph names a plane's write and its root separately, so a failure's label tells which
// of the two it was.
constexpr nn::LlmDecoderLayerLabels kGraniteSeedLayerLabels = resident_labels(
    "seed_prefill_k_set_rows", "seed_prefill_k_root", "seed_prefill_v_set_rows", "seed_prefill_v_root", "seed_prefill_flash_attn",
    {"seed_prefill_scores", "seed_prefill_softmax", "seed_prefill_v_transpose", "seed_prefill_v_cont", "seed_prefill_attended"});
// The step's writes are roots under their own labels: the persistent graph keeps them across steps.
constexpr nn::LlmDecoderLayerLabels kGraniteReuseLayerLabels = resident_labels(
    "reuse_k_set_rows", "reuse_k_set_rows", "reuse_v_set_rows", "reuse_v_set_rows", "reuse_flash_attn",
    {"reuse_scores", "reuse_softmax", "reuse_v_transpose", "reuse_v_cont", "reuse_attended"});

const GraniteLayerWeights& granite_layer_weights(const GraniteDecoderHandles& handles, std::uint64_t layer) {
    // `layer` must be below the number of bound layers, and the returned reference is valid only
    // as long as `handles` keeps its layers.
    assert(layer < handles.layers.size());
    return handles.layers[layer];
}

RopeParams granite_rope_params(nn::GraphBuilder& b, const GraniteDecoderConfig& c, std::uint64_t n_ctx_orig, const char* label) {
    // Nothing here depends on a layer, so one result serves the whole stack.
    return nn::rotary_params(b, c.head_dim, nn::RotaryPairs::Halves, n_ctx_orig, c.rope_theta, label);
}

// Every backend other than the CPU counts as a GPU, for the projection copies and for flash
// attention alike.
bool granite_gpu_graph(GraphBackendKind backend) { return backend != GraphBackendKind::Cpu; }

GraniteQkv granite_attention_input(nn::GraphBuilder& b, ggml_tensor* x, ggml_tensor* positions, const GraniteLayerWeights& w,
                                   const GraniteDecoderConfig& c, std::uint64_t n, const RopeParams& rope) {
    GraniteQkv qkv = nn::llm_attention_input(b, layer_spec(c, n, rope), llm_weights(w), x, positions);
    if (granite_gpu_graph(b.graph().backend_kind)) return qkv;
    // On the CPU the three tensors are replaced in place by contiguous copies; other backends get
    // the builder's tensors as they are.
    for (ggml_tensor** t : {&qkv.q, &qkv.k, &qkv.v}) *t = b.cont(*t, kLayer);
    return qkv;
}

ggml_tensor* granite_attention_output_mlp(nn::GraphBuilder& b, ggml_tensor* x, ggml_tensor* attended, const GraniteLayerWeights& w,
                                          const GraniteDecoderConfig& c, std::uint64_t n) {
    // The permute swaps axes 1 and 2, so [16, 5, 8] becomes [16, 8, 5] and each of the 5 rows has
    // its 8 heads side by side. The copy is needed because a permute only changes strides, and the
    // heads can be merged into rows of 128 only once they are contiguous. The spec uses the
    // default rope, as no rotation happens in this half.
    return nn::llm_attention_output_ffn(b, layer_spec(c, n), llm_weights(w), x, b.cont(b.permute(attended, 0, 2, 1, 3, kLayer), kLayer));
}

ggml_tensor* granite_resident_layers(nn::GraphBuilder& b, const GraniteDecoderHandles& h, const GraniteDecoderConfig& c,
                                     std::span<const nn::ResidentKvLayer> planes, const nn::LlmDecoderGraphInputs& in, std::uint64_t n,
                                     const RopeParams& rope, const nn::LlmDecoderLayerLabels& labels) {
    const auto leading = [&](ggml_tensor* plane) {
        // Views the first `kv_positions` positions without copying; that number must not exceed
        // the plane's capacity. The strides stay the plane's own: with head_dim 16, capacity 1024
        // and f32, heads lie 65536 bytes apart even when only 100 positions are viewed.
        return b.view_3d(plane, plane->ne[0], in.kv_positions, plane->ne[2], plane->nb[1], plane->nb[2], 0, kLayer);
    };
    std::vector<nn::LlmKvPair> attended;
    // Views and weights are matched by index, so `planes` must be in the same layer order as
    // `h.layers`.
    for (const nn::ResidentKvLayer& p : planes) attended.push_back({leading(p.key), leading(p.value)});
    std::vector<nn::LlmDecoderLayerWeights> layers;
    for (const GraniteLayerWeights& w : h.layers) layers.push_back(llm_weights(w));
    nn::LlmDecoderLayerSpec spec = layer_spec(c, n, rope, &labels);
    // Set on the one spec that all layers share, so a graph does not mix the two kinds of
    // attention.
    spec.flash_attention = granite_gpu_graph(b.backend_kind());
    // The hidden rows come back without the final norm, which granite_logits applies.
    return nn::build_llm_decoder_layers(b, layers.size(), spec, in, std::span<const nn::LlmKvPair>(attended), layers).hidden;
}

ggml_tensor* granite_logits(nn::GraphBuilder& b, ggml_tensor* x, const GraniteDecoderHandles& h, const GraniteDecoderConfig& c,
                            std::uint64_t rows, const GraniteHeadLabels& labels) {
    ggml_tensor* xn = nn::rms_norm(b, x, c.rms_norm_eps, h.final_norm, kNormLabels);
    ggml_tensor* head = b.reshape_2d(h.lm_head, c.hidden_size, c.vocab_size, labels.head_reshape);
    // With a `last_hidden` label only the last of `rows` rows reaches the head: 5 rows and a
    // vocabulary of 1000 give 1000 logits instead of 5000. Without it `rows` is not read and each
    // row of `x` is scored.
    ggml_tensor* last = labels.last_hidden != nullptr ? nn::last_token_hidden_view(b, xn, c.hidden_size, rows, labels.last_hidden) : xn;
    // The division is done as a multiplication by the reciprocal, so logits_scaling must not be
    // zero; a value of 8 scales by 0.125.
    return b.scale(b.mul_mat(head, last, labels.head), 1.0f / c.logits_scaling, labels.logits_scale);
}

}  // namespace vestral::models::granite_speech
