#include "models/dolphin/encoder/encoder.h"

#include <fmt/format.h>

#include <cmath>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/conv.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "models/dolphin/encoder/subsampling.h"
#include "models/dolphin/runtime/arena_loader.h"
#include "nn/depthwise_time_conv.h"
#include "nn/labelled.h"
#include "nn/norm.h"

namespace vestral::models::dolphin {

using namespace ggml_runtime;
using nn::at;

namespace {

using EncErr = DolphinEncoderError;

constexpr const char* kBlockParts[41] = {
    "norm_ff_macaron.weight", "norm_ff_macaron.bias", "feed_forward_macaron.w_1.weight", "feed_forward_macaron.w_1.bias",
    "feed_forward_macaron.w_2.weight", "feed_forward_macaron.w_2.bias", "norm_mha.weight", "norm_mha.bias", "attn.linear_q.weight",
    "attn.linear_q.bias", "attn.linear_k.weight", "attn.linear_k.bias", "attn.linear_v.weight", "attn.linear_v.bias",
    "attn.linear_pos.weight", "attn.pos_bias_u", "attn.pos_bias_v", "attn.linear_out.weight", "attn.linear_out.bias", "norm_mlp.weight",
    "norm_mlp.bias", "cgmlp.channel_proj1.0.weight", "cgmlp.channel_proj1.0.bias", "cgmlp.csgu.norm.weight", "cgmlp.csgu.norm.bias",
    "cgmlp.csgu.conv.weight", "cgmlp.csgu.conv.bias", "cgmlp.channel_proj2.weight", "cgmlp.channel_proj2.bias",
    "depthwise_conv_fusion.weight", "depthwise_conv_fusion.bias", "merge_proj.weight", "merge_proj.bias", "norm_ff.weight", "norm_ff.bias",
    "feed_forward.w_1.weight", "feed_forward.w_1.bias", "feed_forward.w_2.weight", "feed_forward.w_2.bias", "norm_final.weight",
    "norm_final.bias"};

enum Slot : std::size_t {
    MacNormW, MacNormB, MacUpW, MacUpB, MacDownW, MacDownB, MhaNormW, MhaNormB, QW, QB, KW, KB, VW, VB, PosW, BiasU, BiasV, OutW, OutB,
    MlpNormW, MlpNormB, Proj1W, Proj1B, CsguNormW, CsguNormB, CsguConvW, CsguConvB, Proj2W, Proj2B, FusionW, FusionB, MergeW, MergeB,
    FfNormW, FfNormB, FfUpW, FfUpB, FfDownW, FfDownB, FinalW, FinalB
};

EncErr from_load(const DolphinLoadError& e) {
    switch (e.kind) {
        case DolphinLoadError::Kind::MissingWeight: return {EncErr::MissingWeight{e.name}};
        case DolphinLoadError::Kind::WeightSize: return {EncErr::WeightSize{e.name, e.found, e.expected}};
        case DolphinLoadError::Kind::Ggml: break;
    }
    return {EncErr::Backend{e.name, e.graph_error}};
}

std::unexpected<EncErr> shape(std::string detail) { return std::unexpected(EncErr{EncErr::Shape{std::move(detail)}}); }

std::uint64_t frequency_rows(std::uint64_t f) {
    const std::uint64_t f1 = f >= 3 ? (f - 3) / 2 : 0;
    return (f1 >= 2 ? f1 - 2 : 0) / 2 + 1;
}

}  // namespace

std::vector<float> dolphin_relative_position_table(std::uint64_t d, std::uint64_t c) {
    const std::uint64_t rows = 2 * c - 1;
    std::vector<float> table(rows * d);
    for (std::uint64_t r = 0; r < rows; ++r) {
        const double p = static_cast<double>(c - 1) - static_cast<double>(r);
        for (std::uint64_t j = 0; j < d; j += 2) {
            const double angle = std::exp((static_cast<double>(j) / static_cast<double>(d)) * -9.210340371976184) * p;
            table[r * d + j] = static_cast<float>(std::sin(angle));
            if (j + 1 < d) table[r * d + j + 1] = static_cast<float>(std::cos(angle));
        }
    }
    return table;
}

std::expected<DolphinEncoderWeights, DolphinEncoderError> build_dolphin_encoder_weights(GgmlGraphRunner& runner, const DolphinEncoderGeometry& g,
                                                                                      const DolphinRuntimeWeights& weights, std::uint64_t context) {
    DolphinEncoderWeights enc{};
    enc.geometry = g;
    auto arena = create_static_tensor_arena_context(runner, graph_context_bytes(41 * g.n_layers + 9));
    if (!arena) return std::unexpected(EncErr{EncErr::Backend{"static_tensor_arena", arena.error().to_string()}});
    enc.arena.emplace(std::move(*arena));
    DolphinArenaLoader load(weights, *enc.arena, "dolphin_weight");
    const std::uint64_t D = g.d_model, U = g.cgmlp_units, H = U / 2, F2 = frequency_rows(g.feature_dim);
    auto take = [&](ggml_tensor*& slot, std::expected<ggml_tensor*, DolphinLoadError> t) -> std::expected<void, EncErr> {
        if (!t) return std::unexpected(from_load(t.error()));
        slot = *t;
        return {};
    };
    using Dims = std::vector<std::uint64_t>;
    auto vec = [&](const std::string& name, std::uint64_t n) { return load.f32(name, Dims{n}, "weight_alloc_1d"); };
    const std::pair<ggml_tensor**, std::expected<ggml_tensor*, DolphinLoadError>> stem[] = {
        {&enc.conv0_w, load.f32("encoder.embed.conv.0.weight", Dims{3, 3, 1, D}, "weight_alloc_4d")},
        {&enc.conv0_b, load.f32("encoder.embed.conv.0.bias", Dims{1, 1, D, 1}, "weight_alloc_4d")},
        {&enc.conv2_w, load.f32("encoder.embed.conv.2.weight", Dims{3, 3, D, D}, "weight_alloc_4d")},
        {&enc.conv2_b, load.f32("encoder.embed.conv.2.bias", Dims{1, 1, D, 1}, "weight_alloc_4d")},
        {&enc.out_w, load.linear("encoder.embed.out.0.weight", D * F2, D)},
        {&enc.out_b, vec("encoder.embed.out.0.bias", D)}};
    for (const auto& [slot, t] : stem) {
        if (auto ok = take(*slot, t); !ok) return std::unexpected(ok.error());
    }
    for (std::uint64_t i = 0; i < g.n_layers; ++i) {
        DolphinEncoderBlock b{};
        for (std::size_t s = 0; s < 41; ++s) {
            const std::string name = fmt::format("encoder.encoders.{}.{}", i, kBlockParts[s]);
            std::expected<ggml_tensor*, DolphinLoadError> t;
            switch (s) {
                case MacUpW: case FfUpW: t = load.linear(name, D, g.ffn_dim); break;
                case MacDownW: case FfDownW: t = load.linear(name, g.ffn_dim, D); break;
                case QW: case KW: case VW: case PosW: case OutW: t = load.linear(name, D, D); break;
                case Proj1W: t = load.linear(name, D, U); break;
                case Proj2W: t = load.linear(name, H, D); break;
                case MergeW: t = load.linear(name, 2 * D, D); break;
                case CsguConvW: t = load.f32(name, Dims{g.cgmlp_kernel, 1, 1, H}, "weight_alloc_4d"); break;
                case FusionW: t = load.f32(name, Dims{g.merge_kernel, 1, 1, 2 * D}, "weight_alloc_4d"); break;
                case MacUpB: case FfUpB: t = vec(name, g.ffn_dim); break;
                case Proj1B: t = vec(name, U); break;
                case CsguNormW: case CsguNormB: case CsguConvB: t = vec(name, H); break;
                case FusionB: t = vec(name, 2 * D); break;
                default: t = vec(name, D); break;
            }
            if (auto ok = take(b.t[s], t); !ok) return std::unexpected(ok.error());
        }
        enc.blocks.push_back(b);
    }
    if (auto ok = take(enc.after_norm_w, vec("encoder.after_norm.weight", D)); !ok) return std::unexpected(ok.error());
    if (auto ok = take(enc.after_norm_b, vec("encoder.after_norm.bias", D)); !ok) return std::unexpected(ok.error());
    if (g.multilingual) {
        enc.capacity = std::max<std::uint64_t>(context, 1);
        std::uint64_t values = 0;
        if (enc.capacity > (std::uint64_t{1} << 62) || __builtin_mul_overflow(2 * enc.capacity - 1, D, &values)) {
            return shape("relative position table size overflow");
        }
        auto t = load.computed(dolphin_relative_position_table(D, enc.capacity), D, 2 * enc.capacity - 1, "weight_alloc_relpos");
        if (auto ok = take(enc.positions, t); !ok) return std::unexpected(ok.error());
    } else {
        enc.capacity = g.max_ctx;
        if (auto ok = take(enc.positions, load.f32("encoder.embed.pos_enc.pe", Dims{D, g.max_ctx}, "weight_alloc_pos")); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = load.upload(); !ok) return std::unexpected(from_load(ok.error()));
    return enc;
}

namespace {

// Every step of the graph, under the stage label that names it in a failure.
class EncoderGraph {
public:
    EncoderGraph(RunnerGraph& g, const DolphinEncoderWeights& enc, std::uint64_t t) : g_(g), enc_(enc), geo_(enc.geometry), t_(t) {}

    Labelled<TensorHandle> norm(ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, const char* label) {
        return nn::layer_norm_graph(g_, x, geo_.layer_norm_eps, w, b, {label, label, label});
    }
    Labelled<TensorHandle> linear(ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, const char* label) {
        VESTRAL_NN_STEP(y, at(label, checked_mul_mat(g_, w, x, false)));
        return at(label, checked_add(g_, y->tensor, b));
    }
    // x + 0.5·(W2·SiLU(W1·LayerNorm(x) + b1) + b2).
    Labelled<TensorHandle> half_step(ggml_tensor* x, const DolphinEncoderBlock& b, std::size_t norm_slot, const char* norm_label, const char* label) {
        VESTRAL_NN_STEP(xn, norm(x, b.t[norm_slot], b.t[norm_slot + 1], norm_label));
        VESTRAL_NN_STEP(up, linear(xn->tensor, b.t[norm_slot + 2], b.t[norm_slot + 3], label));
        VESTRAL_NN_STEP(act, at(label, checked_silu(g_, up->tensor)));
        VESTRAL_NN_STEP(down, linear(act->tensor, b.t[norm_slot + 4], b.t[norm_slot + 5], label));
        VESTRAL_NN_STEP(half, at(label, checked_scale(g_, down->tensor, 0.5f)));
        return at(label, checked_add(g_, x, half->tensor));
    }
    // (D, n) → (d, n, H), contiguous or as a view.
    Labelled<TensorHandle> heads(ggml_tensor* x, std::uint64_t n, bool contiguous) {
        VESTRAL_NN_STEP(r, at("attn_reshape", checked_reshape_3d(g_, x, geo_.head_dim, geo_.n_heads, n)));
        VESTRAL_NN_STEP(p, at("attn_permute", checked_permute(g_, r->tensor, 0, 2, 1, 3)));
        if (!contiguous) return p;
        return at("attn_cont", checked_cont(g_, p->tensor));
    }
    Labelled<TensorHandle> depthwise(ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, std::uint64_t channels, std::uint64_t k, const char* label) {
        VESTRAL_NN_STEP(c, nn::depthwise_time_conv(g_, x, kernel, channels, k, {label, label, label, label}));
        VESTRAL_NN_STEP(flat, at(label, checked_reshape_2d(g_, c->tensor, channels, t_)));
        return at(label, checked_add(g_, flat->tensor, bias));
    }

    Labelled<TensorHandle> attention(ggml_tensor* x1, ggml_tensor* pos, std::uint64_t rows, const DolphinEncoderBlock& b) {
        const std::uint64_t T = t_;
        VESTRAL_NN_STEP(a, norm(x1, b.t[MhaNormW], b.t[MhaNormB], "attn_norm"));
        VESTRAL_NN_STEP(q, linear(a->tensor, b.t[QW], b.t[QB], "attn_q"));
        VESTRAL_NN_STEP(k, linear(a->tensor, b.t[KW], b.t[KB], "attn_k"));
        VESTRAL_NN_STEP(v, linear(a->tensor, b.t[VW], b.t[VB], "attn_v"));
        VESTRAL_NN_STEP(p, at("attention", checked_mul_mat(g_, b.t[PosW], pos, false)));
        VESTRAL_NN_STEP(qu, at("attention", checked_add(g_, q->tensor, b.t[BiasU])));
        VESTRAL_NN_STEP(qv, at("attention", checked_add(g_, q->tensor, b.t[BiasV])));
        VESTRAL_NN_STEP(qu_h, heads(qu->tensor, T, false));
        VESTRAL_NN_STEP(qv_h, heads(qv->tensor, T, false));
        VESTRAL_NN_STEP(k_h, heads(k->tensor, T, true));
        VESTRAL_NN_STEP(p_h, heads(p->tensor, rows, true));
        VESTRAL_NN_STEP(ac, at("attention", checked_mul_mat(g_, k_h->tensor, qu_h->tensor, false)));
        VESTRAL_NN_STEP(bd_raw, at("attention", checked_mul_mat(g_, p_h->tensor, qv_h->tensor, false)));
        ggml_tensor* bd = bd_raw->tensor;
        if (geo_.multilingual) {
            // Key j of query i reads the raw column (T - 1) - i + j: relative position i - j.
            VESTRAL_NN_STEP(view, at("attention", checked_view_3d(g_, bd, T, T, geo_.n_heads, (2 * T - 2) * 4, T * (2 * T - 1) * 4, (T - 1) * 4)));
            bd = view->tensor;
        }
        VESTRAL_NN_STEP(sum, at("attention", checked_add(g_, ac->tensor, bd)));
        VESTRAL_NN_STEP(scaled, at("attention", checked_scale(g_, sum->tensor, 1.0f / std::sqrt(static_cast<float>(geo_.head_dim)))));
        VESTRAL_NN_STEP(probs, at("attention", checked_soft_max(g_, scaled->tensor)));
        VESTRAL_NN_STEP(v_h, heads(v->tensor, T, true));
        VESTRAL_NN_STEP(v_p, at("attn_v_t", checked_permute(g_, v_h->tensor, 1, 0, 2, 3)));
        VESTRAL_NN_STEP(v_t, at("attn_v_t", checked_cont(g_, v_p->tensor)));
        VESTRAL_NN_STEP(ctx, at("attn_ctx", checked_mul_mat(g_, v_t->tensor, probs->tensor, false)));
        VESTRAL_NN_STEP(ctx_p, at("attn_merge", checked_permute(g_, ctx->tensor, 0, 2, 1, 3)));
        VESTRAL_NN_STEP(ctx_c, at("attn_merge", checked_cont(g_, ctx_p->tensor)));
        VESTRAL_NN_STEP(merged, at("attn_merge", checked_reshape_2d(g_, ctx_c->tensor, geo_.d_model, T)));
        return linear(merged->tensor, b.t[OutW], b.t[OutB], "attn_out");
    }

    Labelled<TensorHandle> gating_mlp(ggml_tensor* x1, const DolphinEncoderBlock& b) {
        const std::uint64_t U = geo_.cgmlp_units, H = U / 2;
        VESTRAL_NN_STEP(m, norm(x1, b.t[MlpNormW], b.t[MlpNormB], "mlp_norm"));
        VESTRAL_NN_STEP(p1, linear(m->tensor, b.t[Proj1W], b.t[Proj1B], "cgmlp_proj1"));
        VESTRAL_NN_STEP(act, at("cgmlp", checked_gelu_erf(g_, p1->tensor)));
        VESTRAL_NN_STEP(r_view, at("cgmlp", checked_view_2d(g_, act->tensor, H, t_, U * 4, 0)));
        VESTRAL_NN_STEP(g_view, at("cgmlp", checked_view_2d(g_, act->tensor, H, t_, U * 4, H * 4)));
        VESTRAL_NN_STEP(x_r, at("cgmlp", checked_cont(g_, r_view->tensor)));
        VESTRAL_NN_STEP(x_g, at("cgmlp", checked_cont(g_, g_view->tensor)));
        VESTRAL_NN_STEP(gn, norm(x_g->tensor, b.t[CsguNormW], b.t[CsguNormB], "cgmlp_csgu_norm"));
        VESTRAL_NN_STEP(gc, depthwise(gn->tensor, b.t[CsguConvW], b.t[CsguConvB], H, geo_.cgmlp_kernel, "cgmlp_csgu_conv"));
        VESTRAL_NN_STEP(gated, at("cgmlp", checked_mul(g_, x_r->tensor, gc->tensor)));
        return linear(gated->tensor, b.t[Proj2W], b.t[Proj2B], "cgmlp_proj2");
    }

    Labelled<TensorHandle> block(ggml_tensor* x, ggml_tensor* pos, std::uint64_t rows, const DolphinEncoderBlock& b) {
        VESTRAL_NN_STEP(x1, half_step(x, b, MacNormW, "macaron_norm", "macaron_ffn"));
        VESTRAL_NN_STEP(att, attention(x1->tensor, pos, rows, b));
        VESTRAL_NN_STEP(mlp, gating_mlp(x1->tensor, b));
        VESTRAL_NN_STEP(cat, at("block", checked_concat(g_, att->tensor, mlp->tensor, 0)));
        VESTRAL_NN_STEP(fused, depthwise(cat->tensor, b.t[FusionW], b.t[FusionB], 2 * geo_.d_model, geo_.merge_kernel, "merge_conv"));
        VESTRAL_NN_STEP(c, at("block", checked_add(g_, cat->tensor, fused->tensor)));
        VESTRAL_NN_STEP(merged, linear(c->tensor, b.t[MergeW], b.t[MergeB], "merge_proj"));
        VESTRAL_NN_STEP(x2, at("block", checked_add(g_, x1->tensor, merged->tensor)));
        VESTRAL_NN_STEP(x3, half_step(x2->tensor, b, FfNormW, "ff_norm", "ff_ffn"));
        return norm(x3->tensor, b.t[FinalW], b.t[FinalB], "norm_final");
    }

    Labelled<TensorHandle> subsample(ggml_tensor* features, std::uint64_t n) {
        const std::uint64_t D = geo_.d_model;
        VESTRAL_NN_STEP(img, at("subsample", checked_reshape_4d(g_, features, geo_.feature_dim, n, 1, 1)));
        Conv2dParams stride2;
        stride2.s0 = stride2.s1 = 2;
        VESTRAL_NN_STEP(c0, at("subsample", checked_conv_2d(g_, enc_.conv0_w, img->tensor, stride2)));
        VESTRAL_NN_STEP(b0, at("subsample", checked_add(g_, c0->tensor, enc_.conv0_b)));
        VESTRAL_NN_STEP(r0, at("subsample", checked_relu(g_, b0->tensor)));
        VESTRAL_NN_STEP(c2, at("subsample", checked_conv_2d(g_, enc_.conv2_w, r0->tensor, stride2)));
        VESTRAL_NN_STEP(b2, at("subsample", checked_add(g_, c2->tensor, enc_.conv2_b)));
        VESTRAL_NN_STEP(r2, at("subsample", checked_relu(g_, b2->tensor)));
        const std::uint64_t f2 = static_cast<std::uint64_t>(r2->tensor->ne[0]);
        VESTRAL_NN_STEP(p, at("subsample", checked_permute(g_, r2->tensor, 0, 2, 1, 3)));
        VESTRAL_NN_STEP(c, at("subsample", checked_cont(g_, p->tensor)));
        VESTRAL_NN_STEP(flat, at("subsample", checked_reshape_2d(g_, c->tensor, D * f2, t_)));
        VESTRAL_NN_STEP(proj, linear(flat->tensor, enc_.out_w, enc_.out_b, "subsample_out"));
        return at("subsample", checked_scale(g_, proj->tensor, std::sqrt(static_cast<float>(D))));
    }

private:
    RunnerGraph& g_;
    const DolphinEncoderWeights& enc_;
    const DolphinEncoderGeometry& geo_;
    std::uint64_t t_;
};

}  // namespace

std::expected<DolphinEncoderOutput, DolphinEncoderError> build_dolphin_encoder_graph(GgmlGraphRunner& runner, const DolphinEncoderWeights& enc,
                                                                                   std::span<const float> features, std::uint64_t n,
                                                                                   std::vector<std::vector<float>>* taps) {
    const DolphinEncoderGeometry& geo = enc.geometry;
    const std::uint64_t F = geo.feature_dim, D = geo.d_model;
    if (features.size() != n * F) return shape(fmt::format("features has {} values, expected {}x{}", features.size(), n, F));
    auto frames = subsampled_frame_count(n);
    if (!frames) return shape(frames.error());
    const std::uint64_t T = *frames;
    if (T > enc.capacity) return shape(fmt::format("{} frames exceed the resident position-table capacity {}", T, enc.capacity));
    // The shift's strides: a capacity this large cannot be built, but the view must not wrap.
    std::uint64_t stride = 0;
    if (geo.multilingual && __builtin_mul_overflow(2 * T - 2, 4, &stride)) return shape("rel_shift nb1 overflow");
    if (geo.multilingual && (__builtin_mul_overflow(T, 2 * T - 1, &stride) || __builtin_mul_overflow(stride, 4, &stride))) return shape("rel_shift nb2 overflow");
    auto fail = [](const LabelledGraphError& e) { return std::unexpected(EncErr{EncErr::Backend{e.label, e.error.to_string()}}); };

    auto started = start_graph(runner);
    if (!started) return std::unexpected(EncErr{EncErr::Backend{"pos_view", started.error()}});
    RunnerGraph& g = *started;
    const std::uint64_t rows = geo.multilingual ? 2 * T - 1 : T;
    const std::uint64_t first = geo.multilingual ? enc.capacity - T : 0;
    auto pos = checked_view_2d(g, enc.positions, D, rows, D * 4, first * D * 4);
    if (!pos) return fail({"pos_view", pos.error()});
    auto input = runner_new_tensor_2d_f32(g, F, n, "dolphin_features");
    if (!input) return fail({"input_alloc", input.error()});
    EncoderGraph graph(g, enc, T);
    auto x = graph.subsample(input->tensor, n);
    if (!x) return fail(x.error());
    std::vector<ggml_tensor*> tapped{x->tensor};
    ggml_tensor* state = x->tensor;
    for (const DolphinEncoderBlock& b : enc.blocks) {
        auto next = graph.block(state, pos->tensor, rows, b);
        if (!next) return fail(next.error());
        state = next->tensor;
        tapped.push_back(state);
    }
    auto out = graph.norm(state, enc.after_norm_w, enc.after_norm_b, "after_norm");
    if (!out) return fail(out.error());
    std::vector<OutputRequest> requests{{out->tensor, T * D}};
    if (taps) {
        for (ggml_tensor* t : tapped) requests.push_back({t, T * D});
    }
    for (const OutputRequest& r : requests) {
        if (auto ok = checked_set_output(g, r.tensor); !ok) return fail({"set_output", ok.error()});
    }
    if (auto ok = entry_checks(g, "ggml_set_input"); !ok) return fail({"mark_input(features)", ok.error()});
    ggml_set_input(input->tensor);
    if (auto ok = upload_f32_input(g, input->tensor, features, "dolphin_features"); !ok) return fail({"upload_features", ok.error()});
    auto computed = compute_graph_outputs_f32(g, requests);
    if (!computed) return fail({"compute", computed.error()});
    if (taps) taps->assign(std::make_move_iterator(computed->values.begin() + 1), std::make_move_iterator(computed->values.end()));
    return DolphinEncoderOutput{std::move(computed->values[0]), T, D};
}

}  // namespace vestral::models::dolphin
