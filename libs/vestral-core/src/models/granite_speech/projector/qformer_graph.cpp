/*
 * Binds the projector's weights and runs the Q-Former over encoder frames in one graph, which is
 * built and computed anew for each call. Binding, the check of the input size and the graph run
 * share one failure record, so the caller gets the first error. The graph callback builds the
 * tensors and returns the outputs and uploads, which are carried out after it has returned. Each
 * layer applies self-attention, cross-attention and a feed-forward step, and each of these ends in
 * the same dense, residual and norm sequence. The learned queries come from the runtime and are
 * already on the backend, so only the frames and any zero padding are uploaded.
 */
#include "models/granite_speech/projector/qformer_graph.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "common/first_failure.h"
#include "execution/weight_placement.h"
#include "nn/attention.h"
#include "nn/graph_run.h"
#include "nn/linear.h"
#include "nn/norm.h"

namespace vestral::models::granite_speech {

using namespace ggml_runtime;
using ProjectorError = GraniteSpeechProjectorError;

namespace {

// The suffixes follow the field order of QformerLayerWeights: 10 for self-attention, 10 for
// cross-attention, 2 for the widening dense layer and 4 for its output, 26 in all. The binder gets
// just this list and the struct type, so a field added or moved there needs the same change here.
constexpr std::array<const char*, 26> kQformerLayerSuffixes = {
    "attention.attention.query.weight",      "attention.attention.query.bias",      "attention.attention.key.weight",
    "attention.attention.key.bias",          "attention.attention.value.weight",    "attention.attention.value.bias",
    "attention.output.dense.weight",         "attention.output.dense.bias",         "attention.output.LayerNorm.weight",
    "attention.output.LayerNorm.bias",       "crossattention.attention.query.weight", "crossattention.attention.query.bias",
    "crossattention.attention.key.weight",   "crossattention.attention.key.bias",   "crossattention.attention.value.weight",
    "crossattention.attention.value.bias",   "crossattention.output.dense.weight",  "crossattention.output.dense.bias",
    "crossattention.output.LayerNorm.weight", "crossattention.output.LayerNorm.bias", "intermediate_query.dense.weight",
    "intermediate_query.dense.bias",         "output_query.dense.weight",           "output_query.dense.bias",
    "output_query.LayerNorm.weight",         "output_query.LayerNorm.bias"};

// A sublayer's output: LayerNorm(residual + dense · x + bias).
struct QformerOutputWeights {
    ggml_tensor *dense_weight, *dense_bias, *norm_weight, *norm_bias;
};
struct QformerAttentionWeights {
    ggml_tensor *q_weight, *q_bias, *k_weight, *k_bias, *v_weight, *v_bias;
    QformerOutputWeights out;
};
struct QformerLayerWeights {
    QformerAttentionWeights self, cross;
    // The widening half of the feed-forward step; the narrowing half is the dense pair in `out`.
    ggml_tensor *up_weight, *up_bias;
    QformerOutputWeights out;
};

struct QformerWeights {
    std::vector<QformerLayerWeights> layers;
    ggml_tensor *query_norm_weight, *query_norm_bias, *linear_weight, *linear_bias;
};

// The layers are stored as "projector.qf.{layer}.{suffix}"; a missing one is named as stored.
std::expected<QformerWeights, ProjectorError> bind_projector_weights(const LoadedWeightSet& loaded, std::uint64_t layers) {
    QformerWeights w{};
    FirstFailure<ProjectorError> bound;
    // Binds one struct per layer, 26 tensors each, so a model with 2 layers needs 52 tensors here
    // plus the four below.
    w.layers = bind_loaded_layers<QformerLayerWeights>(bound, &loaded, "projector.qf", layers, kQformerLayerSuffixes, &ProjectorError::missing);
    // The slots point into the local `w`, so they must be filled before `w` is moved into the
    // result.
    const std::pair<ggml_tensor**, const char*> names[] = {{&w.query_norm_weight, "projector.qformer.layernorm.weight"},
                                                           {&w.query_norm_bias, "projector.qformer.layernorm.bias"},
                                                           {&w.linear_weight, "projector.linear.weight"},
                                                           {&w.linear_bias, "projector.linear.bias"}};
    for (auto [slot, name] : names) *slot = bind_loaded(bound, &loaded, name, &ProjectorError::missing);
    return std::move(bound).result(std::move(w));
}

struct QformerShape {
    // `hidden` is H, the width of frames and queries alike, and `batches` is the number of
    // windows.
    std::uint64_t hidden, heads, batches;
    float epsilon;
};

// Multi-head attention of x (H, q_len, B) over y (H, kv_len, B), projections biased, no mask; the
// output projection is the sublayer's.
ggml_tensor* qformer_attention(nn::GraphBuilder& b, ggml_tensor* x, ggml_tensor* y, std::uint64_t q_len, std::uint64_t kv_len, const QformerShape& s,
                               const QformerAttentionWeights& w, const char* L) {
    // (hd, len, heads, B); the values stay a view, the merge copies them once.
    const nn::ProjectedAttentionLabels labels{{L, L, L, L}, {{{L, L, L}, {L, L, L}, {L, L, nullptr}}}, {L, L, {L, L, L, L, L, L}}};
    const nn::ProjectedAttentionWeights projections{w.q_weight, w.q_bias, w.k_weight, w.k_bias, w.v_weight, w.v_bias, nullptr, nullptr};
    // Each head gets hidden / heads values, for example 1024 / 16 = 64. The merged heads are
    // reshaped to `hidden` below, so `heads` must divide `hidden` without a remainder. The null
    // argument is the absent mask.
    ggml_tensor* o = nn::projected_attention(b, x, y, nullptr, {{s.hidden / s.heads, s.heads, q_len}, kv_len, s.batches}, projections, labels);
    return b.reshape_3d(o, s.hidden, q_len, s.batches, L);
}

// The labels of one output: dense, residual, norm.
struct QformerOutputLabels {
    const char *dense, *residual, *norm;
};
ggml_tensor* qformer_output(nn::GraphBuilder& b, ggml_tensor* a, ggml_tensor* residual, const QformerOutputWeights& w, float eps, const QformerOutputLabels& l) {
    // The dense layer brings `a` to the residual's width before the sum. For the feed-forward step
    // this is where the widened values shrink back to H. The norm comes after the sum, so the
    // residual is normalized too.
    ggml_tensor* sum = b.add(nn::linear(b, a, w.dense_weight, w.dense_bias, l.dense), residual, l.residual);
    return nn::layer_norm(b, sum, eps, w.norm_weight, w.norm_bias, {l.norm, l.norm, l.norm});
}

}  // namespace

std::expected<GraniteSpeechProjectorOutput, ProjectorError> run_granite_projector(GraniteSpeechProjectorRuntime& rt, const GraniteSpeechProjectorMetadata& m,
                                                                     std::span<const float> encoder_out, std::uint64_t frames) {
    FirstFailure<ProjectorError> run;
    // The weights are looked up again on each run; the tensors themselves stay owned by the
    // runtime's loaded set.
    const QformerWeights weights = run.then([&] { return bind_projector_weights(*rt.loaded, m.num_hidden_layers); });
    const std::uint64_t h = m.encoder_hidden_size, ws = m.window_size;
    std::uint64_t count = 0;
    // The product is tested for overflow first, so a wrapped count can't match the span's size by
    // chance. With 40 frames of width 1024 the span must hold 40960 values.
    run.refuse_if(__builtin_mul_overflow(frames, h, &count) || count != encoder_out.size(),
                  [&] { return ProjectorError::shape(fmt::format("encoder_out has {} values, expected {}x{}", encoder_out.size(), frames, h)); });
    // Queries per window, windows rounded up, and frames missing from the last window. With 40
    // frames, a window of 15 and a rate of 5: nq = 3, nb = (40 + 14) / 15 = 3, pad = 45 - 40 = 5,
    // which gives 9 output rows. Window size and rate are divisors here, so both must be nonzero.
    const std::uint64_t nq = ws / m.downsample_rate, nb = (frames + ws - 1) / ws, pad = nb * ws - frames;

    // Held outside the graph callback because the uploads take place after the callback has
    // returned. It is empty when the frames fill their windows exactly.
    const std::vector<float> zeros(pad * h, 0.0f);
    const QformerShape s{h, m.num_attention_heads, nb, m.layer_norm_eps};
    const auto graph = [&](nn::GraphBuilder& b) {
        // ggml puts the fastest-moving dimension first, so {h, frames} matches the frame-major
        // layout of `encoder_out` and the values upload without a transpose.
        ggml_tensor* input = b.new_tensor(GGML_TYPE_F32, {h, frames}, "granite_speech_proj_encoder_out", "input_alloc");
        // A frame count that is a multiple of the window needs no padding, and then the concat and
        // the second upload are left out as well.
        ggml_tensor* zero_pad = pad > 0 ? b.new_tensor(GGML_TYPE_F32, {h, pad}, "granite_speech_proj_zero_pad", "weight_alloc_zero_pad") : nullptr;
        // The padding joins along dimension 1, the frames, which makes their number exactly ws ·
        // nb as the reshape requires. In the example above 40 + 5 = 45 frames become 3 windows of
        // 15.
        ggml_tensor* windows = b.reshape_3d(zero_pad != nullptr ? b.concat(input, zero_pad, 1, "pad_concat") : input, h, ws, nb, "window_reshape");
        const char* qln = "qformer_query_ln";
        // The queries are normalized before they are repeated, so this runs on nq rows and not on
        // nq · nb.
        ggml_tensor* normed = nn::layer_norm(b, rt.query, s.epsilon, weights.query_norm_weight, weights.query_norm_bias, {qln, qln, qln});
        ggml_tensor* queries = b.reshape_3d(normed, h, nq, 1, "query_reshape");
        // The new tensor only gives the repeat its target shape and gets no upload. Every window
        // starts from the same queries.
        ggml_tensor* x = b.repeat(queries, b.new_tensor(GGML_TYPE_F32, {h, nq, nb}, "granite_speech_proj_query_bcast", "query_bcast_alloc"), "query_repeat");
        for (const QformerLayerWeights& l : weights.layers) {
            // Queries attend to each other within one window; the windows are separate batches and
            // don't mix.
            ggml_tensor* a = qformer_attention(b, x, x, nq, nq, s, l.self, "qformer_self_attn");
            ggml_tensor* x1 = qformer_output(b, a, x, l.self.out, s.epsilon, {"qformer_self_out", "qformer_self_residual", "qformer_self_ln"});
            // Keys and values come from the window's frames, so kv_len is the full window size. As
            // there is no mask, the zero frames that fill up the last window take part too.
            ggml_tensor* c = qformer_attention(b, x1, windows, nq, ws, s, l.cross, "qformer_cross_attn");
            ggml_tensor* x2 = qformer_output(b, c, x1, l.cross.out, s.epsilon, {"qformer_cross_out", "qformer_cross_residual", "qformer_cross_ln"});
            // The checkpoints' feed-forward activation is the exact (erf) GELU.
            ggml_tensor* act = b.gelu_erf(nn::linear(b, x2, l.up_weight, l.up_bias, "qformer_ffn_up"), "qformer_ffn_gelu");
            // The residual is the cross-attention result, not the layer's input, and the sum
            // becomes the input of the next layer.
            x = qformer_output(b, act, x2, l.out, s.epsilon, {"qformer_ffn_down", "qformer_ffn_residual", "qformer_ffn_ln"});
        }
        // The query index moves faster than the window index, so flattening gives row b · nq + q.
        // With nq = 3, query 1 of window 2 lands in row 7.
        ggml_tensor* out = nn::linear(b, b.reshape_2d(x, h, nb * nq, "flatten"), weights.linear_weight, weights.linear_bias, "proj_linear");
        nn::GraphOnce io{.outputs = {out}, .prepare_label = "prepare_outputs"};
        b.set_input({input, zero_pad}, "mark_input");
        if (zero_pad != nullptr) io.uploads.push_back({zero_pad, zeros, "granite_speech_proj_zero_pad", "upload_zero_pad"});
        io.uploads.push_back({input, encoder_out, "granite_speech_proj_encoder_out", "upload_encoder_out"});
        return io;
    };
    auto computed = run.value([&] { return nn::compute_graph_once(*rt.runner, graph); },
                              [](const nn::GraphOnceError& e) { return ProjectorError::ggml(e.stage_label("runner_graph"), e.cause); });
    // The graph lists one output, so one next() fetches it all. The column count is taken from the
    // metadata, so it has to agree with the output width of the projection weight.
    return std::move(run).result([&] { return GraniteSpeechProjectorOutput{computed->next(), nb * nq, m.output_hidden_size}; });
}

}  // namespace vestral::models::granite_speech
