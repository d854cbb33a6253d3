#include "models/granite_speech/projector/qformer_graph.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstring>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "models/granite_speech/import/checkpoint_import.h"
#include "nn/labelled.h"
#include "nn/linear.h"
#include "nn/norm.h"

namespace vestral::models::granite_speech {

using namespace ggml_runtime;
using ProjectorError = GraniteSpeechProjectorError;

namespace {

constexpr std::size_t kQformerLayerTensors = 26;
constexpr std::array<const char*, kQformerLayerTensors> kQformerLayerSuffixes = {
    "attention.attention.query.weight",      "attention.attention.query.bias",      "attention.attention.key.weight",
    "attention.attention.key.bias",          "attention.attention.value.weight",    "attention.attention.value.bias",
    "attention.output.dense.weight",         "attention.output.dense.bias",         "attention.output.LayerNorm.weight",
    "attention.output.LayerNorm.bias",       "crossattention.attention.query.weight", "crossattention.attention.query.bias",
    "crossattention.attention.key.weight",   "crossattention.attention.key.bias",   "crossattention.attention.value.weight",
    "crossattention.attention.value.bias",   "crossattention.output.dense.weight",  "crossattention.output.dense.bias",
    "crossattention.output.LayerNorm.weight", "crossattention.output.LayerNorm.bias", "intermediate_query.dense.weight",
    "intermediate_query.dense.bias",         "output_query.dense.weight",           "output_query.dense.bias",
    "output_query.LayerNorm.weight",         "output_query.LayerNorm.bias"};

// One attention's projections, then its output dense and layer norm.
struct QformerAttentionWeights {
    ggml_tensor *q_weight, *q_bias, *k_weight, *k_bias, *v_weight, *v_bias, *out_weight, *out_bias, *norm_weight, *norm_bias;
};
struct QformerLayerWeights {
    QformerAttentionWeights self, cross;
    ggml_tensor *up_weight, *up_bias, *down_weight, *down_bias, *norm_weight, *norm_bias;
};
static_assert(sizeof(QformerLayerWeights) == kQformerLayerTensors * sizeof(ggml_tensor*));

struct QformerWeights {
    std::vector<QformerLayerWeights> layers;
    ggml_tensor *query_norm_weight, *query_norm_bias, *linear_weight, *linear_bias;
};

std::expected<ggml_tensor*, ProjectorError> find_projector_weight(const LoadedWeightSet& loaded, const std::string& name) {
    ggml_tensor* t = lookup_granite_projector_weight(loaded, name);
    if (t == nullptr) return std::unexpected(ProjectorError::missing(granite_speech_pack_tensor_name(name)));
    return t;
}

std::expected<QformerWeights, ProjectorError> bind_projector_weights(const LoadedWeightSet& loaded, std::uint64_t layers) {
    QformerWeights w{};
    for (std::uint64_t l = 0; l < layers; ++l) {
        std::array<ggml_tensor*, kQformerLayerTensors> slots{};
        for (std::size_t s = 0; s < kQformerLayerTensors; ++s) {
            auto t = find_projector_weight(loaded, fmt::format("projector.qformer.encoder.layer.{}.{}", l, kQformerLayerSuffixes[s]));
            if (!t) return std::unexpected(t.error());
            slots[s] = *t;
        }
        QformerLayerWeights layer;
        std::memcpy(&layer, slots.data(), sizeof layer);
        w.layers.push_back(layer);
    }
    const std::pair<ggml_tensor**, const char*> names[] = {{&w.query_norm_weight, "projector.qformer.layernorm.weight"},
                                                           {&w.query_norm_bias, "projector.qformer.layernorm.bias"},
                                                           {&w.linear_weight, "projector.linear.weight"},
                                                           {&w.linear_bias, "projector.linear.bias"}};
    for (auto [slot, name] : names) {
        auto t = find_projector_weight(loaded, name);
        if (!t) return std::unexpected(t.error());
        *slot = *t;
    }
    return w;
}

struct QformerShape {
    std::uint64_t hidden, heads, batches;
    float epsilon;
};

// Multi-head attention of x (H, q_len, B) over y (H, kv_len, B), projections biased, no mask.
Labelled<TensorHandle> qformer_attention(RunnerGraph& g, ggml_tensor* x, ggml_tensor* y, std::uint64_t q_len, std::uint64_t kv_len, const QformerShape& s,
                                         const QformerAttentionWeights& w, const char* L) {
    const std::uint64_t hd = s.hidden / s.heads;
    VESTRAL_NN_STEP(q, nn::linear_with_bias(g, x, w.q_weight, w.q_bias, L));
    VESTRAL_NN_STEP(k, nn::linear_with_bias(g, y, w.k_weight, w.k_bias, L));
    VESTRAL_NN_STEP(v, nn::linear_with_bias(g, y, w.v_weight, w.v_bias, L));
    auto heads = [&](ggml_tensor* t, std::uint64_t len, std::array<std::uint32_t, 4> axes) -> Labelled<TensorHandle> {
        VESTRAL_NN_STEP(split, nn::at(L, checked_reshape_4d(g, t, hd, s.heads, len, s.batches)));
        VESTRAL_NN_STEP(permuted, nn::at(L, checked_permute(g, split->tensor, axes[0], axes[1], axes[2], axes[3])));
        return nn::at(L, checked_cont(g, permuted->tensor));
    };
    VESTRAL_NN_STEP(qh, heads(q->tensor, q_len, {0, 2, 1, 3}));   // (hd, q_len, heads, B)
    VESTRAL_NN_STEP(kh, heads(k->tensor, kv_len, {0, 2, 1, 3}));  // (hd, kv_len, heads, B)
    VESTRAL_NN_STEP(vh, heads(v->tensor, kv_len, {1, 2, 0, 3}));  // (kv_len, hd, heads, B)
    VESTRAL_NN_STEP(scores, nn::at(L, checked_mul_mat(g, kh->tensor, qh->tensor, false)));
    VESTRAL_NN_STEP(probs, nn::at(L, checked_soft_max_ext(g, scores->tensor, nullptr, 1.0f / std::sqrt(static_cast<float>(hd)), 0.0f)));
    VESTRAL_NN_STEP(o, nn::at(L, checked_mul_mat(g, vh->tensor, probs->tensor, false)));  // (hd, q_len, heads, B)
    VESTRAL_NN_STEP(merged, nn::at(L, checked_permute(g, o->tensor, 0, 2, 1, 3)));
    VESTRAL_NN_STEP(cont, nn::at(L, checked_cont(g, merged->tensor)));
    return nn::at(L, checked_reshape_3d(g, cont->tensor, s.hidden, q_len, s.batches));
}

// LayerNorm(residual + dense · a + bias), each step under its own label.
Labelled<TensorHandle> qformer_output_block(RunnerGraph& g, ggml_tensor* a, ggml_tensor* residual, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* norm_weight,
                                    ggml_tensor* norm_bias, float eps, const char* out_label, const char* residual_label, const char* norm_label) {
    VESTRAL_NN_STEP(o, nn::linear_with_bias(g, a, weight, bias, out_label));
    VESTRAL_NN_STEP(sum, nn::at(residual_label, checked_add(g, o->tensor, residual)));
    return nn::layer_norm_graph(g, sum->tensor, eps, norm_weight, norm_bias, {norm_label, norm_label, norm_label});
}

Labelled<TensorHandle> build_projector_graph(RunnerGraph& g, ggml_tensor* input, ggml_tensor* zero_pad, ggml_tensor* query, const QformerWeights& w,
                             const GraniteSpeechProjectorMetadata& m, std::uint64_t nq, std::uint64_t nb) {
    const std::uint64_t h = m.encoder_hidden_size, ws = m.window_size;
    const QformerShape s{h, m.num_attention_heads, nb, m.layer_norm_eps};
    ggml_tensor* frames = input;
    if (zero_pad != nullptr) {
        VESTRAL_NN_STEP(cat, nn::at("pad_concat", checked_concat(g, input, zero_pad, 1)));
        frames = cat->tensor;
    }
    VESTRAL_NN_STEP(windows, nn::at("window_reshape", checked_reshape_3d(g, frames, h, ws, nb)));
    const char* qln = "qformer_query_ln";
    VESTRAL_NN_STEP(normed, nn::layer_norm_graph(g, query, s.epsilon, w.query_norm_weight, w.query_norm_bias, {qln, qln, qln}));
    VESTRAL_NN_STEP(queries, nn::at("query_reshape", checked_reshape_3d(g, normed->tensor, h, nq, 1)));
    VESTRAL_NN_STEP(target, nn::at("query_bcast_alloc", runner_new_tensor_3d_f32(g, h, nq, nb, "granite_speech_proj_query_bcast")));
    VESTRAL_NN_STEP(x0, nn::at("query_repeat", checked_repeat(g, queries->tensor, target->tensor)));
    ggml_tensor* x = x0->tensor;
    for (const QformerLayerWeights& l : w.layers) {
        VESTRAL_NN_STEP(a, qformer_attention(g, x, x, nq, nq, s, l.self, "qformer_self_attn"));
        VESTRAL_NN_STEP(x1, qformer_output_block(g, a->tensor, x, l.self.out_weight, l.self.out_bias, l.self.norm_weight, l.self.norm_bias, s.epsilon,
                                         "qformer_self_out", "qformer_self_residual", "qformer_self_ln"));
        VESTRAL_NN_STEP(c, qformer_attention(g, x1->tensor, windows->tensor, nq, ws, s, l.cross, "qformer_cross_attn"));
        VESTRAL_NN_STEP(x2, qformer_output_block(g, c->tensor, x1->tensor, l.cross.out_weight, l.cross.out_bias, l.cross.norm_weight, l.cross.norm_bias,
                                         s.epsilon, "qformer_cross_out", "qformer_cross_residual", "qformer_cross_ln"));
        VESTRAL_NN_STEP(up, nn::linear_with_bias(g, x2->tensor, l.up_weight, l.up_bias, "qformer_ffn_up"));
        // The checkpoints' feed-forward activation is the exact (erf) GELU.
        VESTRAL_NN_STEP(act, nn::at("qformer_ffn_gelu", checked_gelu_erf(g, up->tensor)));
        VESTRAL_NN_STEP(x3, qformer_output_block(g, act->tensor, x2->tensor, l.down_weight, l.down_bias, l.norm_weight, l.norm_bias, s.epsilon,
                                         "qformer_ffn_down", "qformer_ffn_residual", "qformer_ffn_ln"));
        x = x3->tensor;
    }
    VESTRAL_NN_STEP(flat, nn::at("flatten", checked_reshape_2d(g, x, h, nb * nq)));
    return nn::linear_with_bias(g, flat->tensor, w.linear_weight, w.linear_bias, "proj_linear");
}

}  // namespace

std::expected<GraniteSpeechProjectorOutput, ProjectorError> run_granite_projector(GraniteSpeechProjectorRuntime& rt, const GraniteSpeechProjectorMetadata& m,
                                                                     std::span<const float> encoder_out, std::uint64_t frames) {
    auto weights = bind_projector_weights(*rt.loaded, m.num_hidden_layers);
    if (!weights) return std::unexpected(weights.error());
    const std::uint64_t h = m.encoder_hidden_size, ws = m.window_size;
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(frames, h, &count) || count != encoder_out.size()) {
        return std::unexpected(ProjectorError::shape(fmt::format("encoder_out has {} values, expected {}x{}", encoder_out.size(), frames, h)));
    }
    const std::uint64_t nq = ws / m.downsample_rate, nb = (frames + ws - 1) / ws, pad = nb * ws - frames;

    auto fail = [](const LabelledGraphError& e) { return std::unexpected(ProjectorError::ggml(e.label, e.error)); };
    auto started = start_graph(*rt.runner);
    if (!started) return std::unexpected(ProjectorError::ggml("runner_graph", started.error()));
    RunnerGraph& g = *started;
    auto input = runner_new_tensor_2d_f32(g, h, frames, "granite_speech_proj_encoder_out");
    if (!input) return fail({"input_alloc", input.error()});
    ggml_tensor* zero_pad = nullptr;
    if (pad > 0) {
        auto t = runner_new_tensor_2d_f32(g, h, pad, "granite_speech_proj_zero_pad");
        if (!t) return fail({"weight_alloc_zero_pad", t.error()});
        zero_pad = t->tensor;
    }
    auto built = build_projector_graph(g, input->tensor, zero_pad, rt.query, *weights, m, nq, nb);
    if (!built) return fail(built.error());
    const std::uint64_t out_count = nb * nq * m.output_hidden_size;
    if (auto ok = checked_set_output(g, built->tensor); !ok) return fail({"set_output", ok.error()});
    if (auto ok = entry_checks(g, "ggml_set_input"); !ok) return fail({"mark_input", ok.error()});
    ggml_set_input(input->tensor);
    if (zero_pad != nullptr) ggml_set_input(zero_pad);
    if (zero_pad != nullptr) {
        const std::vector<float> zeros(pad * h, 0.0f);
        if (auto ok = upload_f32_input(g, zero_pad, zeros, "granite_speech_proj_zero_pad"); !ok) return fail({"upload_zero_pad", ok.error()});
    }
    if (auto ok = upload_f32_input(g, input->tensor, encoder_out, "granite_speech_proj_encoder_out"); !ok) return fail({"upload_encoder_out", ok.error()});
    const OutputRequest request{built->tensor, out_count};
    auto computed = compute_graph_outputs_f32(g, std::span(&request, 1));
    if (!computed) return fail({"compute", computed.error()});
    return GraniteSpeechProjectorOutput{std::move(computed->values.front()), nb * nq, m.output_hidden_size};
}

}  // namespace vestral::models::granite_speech
