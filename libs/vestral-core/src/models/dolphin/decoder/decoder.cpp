#include "models/dolphin/decoder/decoder.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "models/dolphin/runtime/arena_loader.h"
#include "nn/labelled.h"
#include "nn/norm.h"

namespace vestral::models::dolphin {

using namespace ggml_runtime;
using nn::at;

namespace {

using DecKind = DolphinDecoderError::Kind;

DolphinDecoderError decoder_load_error(const DolphinLoadError& e) {
    switch (e.kind) {
        case DolphinLoadError::Kind::MissingWeight: return {DecKind::MissingWeight, e.name};
        case DolphinLoadError::Kind::WeightSize: return {DecKind::WeightSize, e.name, e.expected, e.found};
        case DolphinLoadError::Kind::Ggml: break;
    }
    return {DecKind::Ggml, e.name, 0, 0, e.graph_error};
}

std::unexpected<DolphinJointDecodeError> decoder_shape(std::string m) {
    return std::unexpected(DolphinJointDecodeError::of_decoder({DecKind::Shape, std::move(m)}));
}

constexpr const char* kLayerParts[13] = {"norm1", "self_attn.linear_q", "self_attn.linear_k", "self_attn.linear_v", "self_attn.linear_out",
                                         "norm2", "src_attn.linear_q",  "src_attn.linear_k",  "src_attn.linear_v",  "src_attn.linear_out",
                                         "norm3", "feed_forward.w_1",   "feed_forward.w_2"};
enum LayerSlot : std::size_t {
    Norm1W, Norm1B, SelfQW, SelfQB, SelfKW, SelfKB, SelfVW, SelfVB, SelfOW, SelfOB, Norm2W, Norm2B, SrcQW, SrcQB, SrcKW, SrcKB, SrcVW, SrcVB,
    SrcOW, SrcOB, Norm3W, Norm3B, UpW, UpB, DownW, DownB
};

}  // namespace

bool dolphin_decoder_f32_precision(bool vulkan, std::optional<std::int32_t> type) {
    return vulkan && type && (*type == GGML_TYPE_F16 || *type == GGML_TYPE_Q4_K);
}

std::expected<DolphinDecoderWeights, DolphinDecoderError> build_dolphin_decoder_weights(GgmlGraphRunner& runner, const DolphinDecoderGeometry& g,
                                                                                      const DolphinRuntimeWeights& weights, bool f32_precision) {
    DolphinDecoderWeights dec{};
    dec.geometry = g;
    dec.f32_precision = f32_precision;
    auto arena = create_static_tensor_arena_context(runner, graph_context_bytes(26 * g.n_layers + 6));
    if (!arena) return std::unexpected(DolphinDecoderError{DecKind::Ggml, "static_tensor_arena", 0, 0, arena.error().to_string()});
    dec.arena.emplace(std::move(*arena));
    DolphinArenaLoader load(weights, *dec.arena, "dolphin_dec_weight");
    const std::uint64_t D = g.d_model;
    auto take = [&](ggml_tensor*& slot, std::expected<ggml_tensor*, DolphinLoadError> t) -> std::expected<void, DolphinDecoderError> {
        if (!t) return std::unexpected(decoder_load_error(t.error()));
        slot = *t;
        return {};
    };
    using Dims = std::vector<std::uint64_t>;
    if (auto ok = take(dec.embed, load.f32("decoder.embed.0.weight", Dims{D, g.vocab_size}, "weight_alloc_2d")); !ok) return std::unexpected(ok.error());
    if (auto ok = take(dec.positions, load.f32("decoder.embed.1.pe", Dims{D, g.max_ctx}, "weight_alloc_pos")); !ok) return std::unexpected(ok.error());
    for (std::uint64_t i = 0; i < g.n_layers; ++i) {
        DolphinDecoderLayer l{};
        for (std::size_t part = 0; part < 13; ++part) {
            const std::string base = fmt::format("decoder.decoders.{}.{}", i, kLayerParts[part]);
            const bool is_norm = part == 0 || part == 5 || part == 10;
            const std::uint64_t in = part == 12 ? g.ffn_dim : D, out = part == 11 ? g.ffn_dim : D;
            auto w = is_norm ? load.f32(base + ".weight", Dims{D}, "weight_alloc_1d") : load.linear(base + ".weight", in, out);
            if (auto ok = take(l.t[2 * part], w); !ok) return std::unexpected(ok.error());
            if (auto ok = take(l.t[2 * part + 1], load.f32(base + ".bias", Dims{out}, "weight_alloc_1d")); !ok) return std::unexpected(ok.error());
        }
        dec.layers.push_back(l);
    }
    if (auto ok = take(dec.after_norm_w, load.f32("decoder.after_norm.weight", Dims{D}, "weight_alloc_1d")); !ok) return std::unexpected(ok.error());
    if (auto ok = take(dec.after_norm_b, load.f32("decoder.after_norm.bias", Dims{D}, "weight_alloc_1d")); !ok) return std::unexpected(ok.error());
    if (auto ok = take(dec.output_w, load.linear("decoder.output_layer.weight", D, g.vocab_size)); !ok) return std::unexpected(ok.error());
    if (auto ok = take(dec.output_b, load.f32("decoder.output_layer.bias", Dims{g.vocab_size}, "weight_alloc_1d")); !ok) return std::unexpected(ok.error());
    if (auto ok = load.upload(); !ok) return std::unexpected(decoder_load_error(ok.error()));
    return dec;
}

float dolphin_row_log_probability(std::span<const float> row, std::uint32_t c) {
    float m = -std::numeric_limits<float>::infinity();
    for (float x : row) {
        if (!std::isnan(x) && x > m) m = x;
    }
    double sum = 0;
    for (float x : row) sum += std::exp(static_cast<double>(x - m));
    return (row[c] - m) - static_cast<float>(std::log(sum));
}

namespace {

class DecoderGraph {
public:
    DecoderGraph(RunnerGraph& g, const DolphinDecoderWeights& dec) : g_(g), dec_(dec), geo_(dec.geometry) {}

    Labelled<TensorHandle> linear(ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, const char* label) {
        VESTRAL_NN_STEP(y, at(label, checked_mul_mat(g_, w, x, dec_.f32_precision)));
        return at(label, checked_add(g_, y->tensor, b));
    }
    Labelled<TensorHandle> norm(ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, const char* label) {
        return nn::layer_norm_graph(g_, x, geo_.layer_norm_eps, w, b, {label, label, label});
    }
    Labelled<TensorHandle> heads(ggml_tensor* x, std::uint64_t n) {
        VESTRAL_NN_STEP(r, at("attn_reshape", checked_reshape_3d(g_, x, geo_.head_dim, geo_.n_heads, n)));
        VESTRAL_NN_STEP(p, at("attn_permute", checked_permute(g_, r->tensor, 0, 2, 1, 3)));
        return at("attn_cont", checked_cont(g_, p->tensor));
    }
    Labelled<TensorHandle> attention(ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, std::uint64_t n_q) {
        VESTRAL_NN_STEP(scores, at("attention", checked_mul_mat(g_, k, q, false)));
        const float scale = 1.0f / std::sqrt(static_cast<float>(geo_.head_dim));
        VESTRAL_NN_STEP(probs, at("attention", checked_soft_max_ext(g_, scores->tensor, mask, scale, 0.0f)));
        VESTRAL_NN_STEP(vp, at("attn_v_t", checked_permute(g_, v, 1, 0, 2, 3)));
        VESTRAL_NN_STEP(vt, at("attn_v_t", checked_cont(g_, vp->tensor)));
        VESTRAL_NN_STEP(ctx, at("attn_ctx", checked_mul_mat(g_, vt->tensor, probs->tensor, false)));
        VESTRAL_NN_STEP(cp, at("attn_merge", checked_permute(g_, ctx->tensor, 0, 2, 1, 3)));
        VESTRAL_NN_STEP(cc, at("attn_merge", checked_cont(g_, cp->tensor)));
        return at("attn_merge", checked_reshape_2d(g_, cc->tensor, geo_.d_model, n_q));
    }

    // One sequence's logits (vocab, L), given the layers' shared cross heads.
    Labelled<TensorHandle> sequence(ggml_tensor* tokens, ggml_tensor* mask, std::uint64_t L, std::span<const std::pair<ggml_tensor*, ggml_tensor*>> cross) {
        const std::uint64_t D = geo_.d_model;
        VESTRAL_NN_STEP(e, at("embed_get_rows", checked_get_rows(g_, dec_.embed, tokens)));
        VESTRAL_NN_STEP(es, at("embed_xscale", checked_scale(g_, e->tensor, std::sqrt(static_cast<float>(D)))));
        VESTRAL_NN_STEP(pos, at("embed_pos_view", checked_view_2d(g_, dec_.positions, D, L, D * 4, 0)));
        VESTRAL_NN_STEP(x0, at("embed_pos", checked_add(g_, es->tensor, pos->tensor)));
        ggml_tensor* x = x0->tensor;
        for (std::size_t i = 0; i < dec_.layers.size(); ++i) {
            const auto& l = dec_.layers[i].t;
            VESTRAL_NN_STEP(h, norm(x, l[Norm1W], l[Norm1B], "self_attn_norm"));
            VESTRAL_NN_STEP(q, linear(h->tensor, l[SelfQW], l[SelfQB], "self_attn_q"));
            VESTRAL_NN_STEP(k, linear(h->tensor, l[SelfKW], l[SelfKB], "self_attn_k"));
            VESTRAL_NN_STEP(v, linear(h->tensor, l[SelfVW], l[SelfVB], "self_attn_v"));
            VESTRAL_NN_STEP(qh, heads(q->tensor, L));
            VESTRAL_NN_STEP(kh, heads(k->tensor, L));
            VESTRAL_NN_STEP(vh, heads(v->tensor, L));
            VESTRAL_NN_STEP(a, attention(qh->tensor, kh->tensor, vh->tensor, mask, L));
            VESTRAL_NN_STEP(o, linear(a->tensor, l[SelfOW], l[SelfOB], "self_attn_out"));
            VESTRAL_NN_STEP(x1, at("decoder_layer", checked_add(g_, x, o->tensor)));
            VESTRAL_NN_STEP(h2, norm(x1->tensor, l[Norm2W], l[Norm2B], "cross_attn_norm"));
            VESTRAL_NN_STEP(q2, linear(h2->tensor, l[SrcQW], l[SrcQB], "cross_attn_q"));
            VESTRAL_NN_STEP(q2h, heads(q2->tensor, L));
            VESTRAL_NN_STEP(c, attention(q2h->tensor, cross[i].first, cross[i].second, nullptr, L));
            VESTRAL_NN_STEP(co, linear(c->tensor, l[SrcOW], l[SrcOB], "cross_attn_out"));
            VESTRAL_NN_STEP(x2, at("decoder_layer", checked_add(g_, x1->tensor, co->tensor)));
            VESTRAL_NN_STEP(h3, norm(x2->tensor, l[Norm3W], l[Norm3B], "ffn_norm"));
            VESTRAL_NN_STEP(up, linear(h3->tensor, l[UpW], l[UpB], "ffn_up"));
            VESTRAL_NN_STEP(act, at("ffn_relu", checked_relu(g_, up->tensor)));
            VESTRAL_NN_STEP(down, linear(act->tensor, l[DownW], l[DownB], "ffn_down"));
            VESTRAL_NN_STEP(x3, at("ffn_residual", checked_add(g_, x2->tensor, down->tensor)));
            x = x3->tensor;
        }
        VESTRAL_NN_STEP(y, norm(x, dec_.after_norm_w, dec_.after_norm_b, "after_norm"));
        VESTRAL_NN_STEP(logits, at("output_layer", checked_mul_mat(g_, dec_.output_w, y->tensor, dec_.f32_precision)));
        return at("output_layer_bias", checked_add(g_, logits->tensor, dec_.output_b));
    }

private:
    RunnerGraph& g_;
    const DolphinDecoderWeights& dec_;
    const DolphinDecoderGeometry& geo_;
};

}  // namespace

std::expected<std::vector<RescoredHypothesis>, DolphinJointDecodeError> build_dolphin_decoder_graph(
    GgmlGraphRunner& runner, const DolphinDecoderWeights& dec, std::span<const float> encoder_out, std::uint64_t t,
    const DolphinJointDecodeOptions& options, const std::vector<CtcHypothesis>& hypotheses, const std::function<bool()>& is_canceled,
    const DolphinProgress* progress) {
    const DolphinDecoderGeometry& geo = dec.geometry;
    const std::uint64_t D = geo.d_model, V = geo.vocab_size;
    if (options.prompt_ids.empty()) return std::unexpected(DolphinJointDecodeError::shape("prompt prefix must be non-empty"));
    if (is_canceled && is_canceled()) return std::unexpected(DolphinJointDecodeError::canceled("attention rescoring"));
    std::vector<std::vector<std::int32_t>> sequences;
    for (const CtcHypothesis& h : hypotheses) {
        std::vector<std::int32_t> s(options.prompt_ids.begin(), options.prompt_ids.end());
        s.insert(s.end(), h.ids.begin(), h.ids.end());
        sequences.push_back(std::move(s));
    }
    if (t == 0 || encoder_out.size() != t * D) return decoder_shape(fmt::format("encoder_out has {} values, expected {}x{}", encoder_out.size(), t, D));
    // The end token indexes a logits row: one outside the vocabulary is refused before scoring.
    if (options.eos_id >= V) return decoder_shape(fmt::format("eos token {} out of vocab range {}", options.eos_id, V));
    for (const auto& s : sequences) {
        if (s.size() > geo.max_ctx) return decoder_shape(fmt::format("prompt length {} exceeds position table {}", s.size(), geo.max_ctx));
        for (std::int32_t id : s) {
            if (static_cast<std::uint32_t>(id) >= V) return decoder_shape(fmt::format("prompt token {} out of vocab range {}", static_cast<std::uint32_t>(id), V));
        }
    }
    std::vector<std::vector<float>> logits;
    if (!sequences.empty()) {
        auto fail = [](const LabelledGraphError& e) {
            return std::unexpected(DolphinJointDecodeError::of_decoder({DecKind::Ggml, e.label, 0, 0, e.error.to_string()}));
        };
        auto started = start_graph(runner);
        if (!started) return std::unexpected(DolphinJointDecodeError::of_decoder({DecKind::Ggml, "input_alloc_encoder", 0, 0, started.error()}));
        RunnerGraph& g = *started;
        DecoderGraph graph(g, dec);
        auto enc = runner_new_tensor_2d_f32(g, D, t, "dolphin_dec_encoder_out");
        if (!enc) return fail({"input_alloc_encoder", enc.error()});
        std::vector<std::pair<ggml_tensor*, ggml_tensor*>> cross;
        for (const auto& layer : dec.layers) {
            auto k = graph.linear(enc->tensor, layer.t[SrcKW], layer.t[SrcKB], "cross_attn_k");
            if (!k) return fail(k.error());
            auto kh = graph.heads(k->tensor, t);
            if (!kh) return fail(kh.error());
            auto v = graph.linear(enc->tensor, layer.t[SrcVW], layer.t[SrcVB], "cross_attn_v");
            if (!v) return fail(v.error());
            auto vh = graph.heads(v->tensor, t);
            if (!vh) return fail(vh.error());
            cross.emplace_back(kh->tensor, vh->tensor);
        }
        struct Inputs {
            ggml_tensor *tokens, *mask;
        };
        std::vector<Inputs> inputs;
        std::vector<OutputRequest> requests;
        for (const auto& s : sequences) {
            const std::uint64_t L = s.size();
            auto tokens = runner_new_tensor_1d_i32(g, L, "dolphin_dec_tokens");
            if (!tokens) return fail({"input_alloc_tokens", tokens.error()});
            auto mask = runner_new_tensor_2d_f32(g, L, L, "dolphin_dec_causal_mask");
            if (!mask) return fail({"input_alloc_mask", mask.error()});
            auto out = graph.sequence(tokens->tensor, mask->tensor, L, cross);
            if (!out) return fail(out.error());
            if (auto ok = checked_set_output(g, out->tensor); !ok) return fail({"set_output", ok.error()});
            inputs.push_back({tokens->tensor, mask->tensor});
            requests.push_back({out->tensor, L * V});
        }
        if (auto ok = entry_checks(g, "ggml_set_input"); !ok) return fail({"mark_input(encoder_out)", ok.error()});
        ggml_set_input(enc->tensor);
        for (const Inputs& in : inputs) {
            ggml_set_input(in.tokens);
            ggml_set_input(in.mask);
        }
        if (auto ok = upload_f32_input(g, enc->tensor, encoder_out, "dolphin_dec_encoder_out"); !ok) return fail({"upload_encoder", ok.error()});
        for (std::size_t i = 0; i < sequences.size(); ++i) {
            const std::uint64_t L = sequences[i].size();
            if (auto ok = upload_i32_input(g, inputs[i].tokens, sequences[i], "dolphin_dec_tokens"); !ok) return fail({"upload_tokens", ok.error()});
            std::vector<float> mask(L * L, 0.0f);
            for (std::uint64_t q = 0; q < L; ++q) {
                for (std::uint64_t k = q + 1; k < L; ++k) mask[q * L + k] = -std::numeric_limits<float>::infinity();
            }
            if (auto ok = upload_f32_input(g, inputs[i].mask, mask, "dolphin_dec_causal_mask"); !ok) return fail({"upload_mask", ok.error()});
        }
        auto computed = compute_graph_outputs_f32(g, requests);
        if (!computed) return fail({"compute", computed.error()});
        logits = std::move(computed->values);
    }
    if (progress && *progress) (*progress)(t + 1, t + 2);
    const std::uint64_t P = options.prompt_ids.size();
    std::vector<RescoredHypothesis> scored;
    for (std::size_t i = 0; i < hypotheses.size(); ++i) {
        if (is_canceled && is_canceled()) return std::unexpected(DolphinJointDecodeError::canceled("attention rescoring"));
        const auto& ids = hypotheses[i].ids;
        auto row = [&](std::uint64_t r) { return std::span<const float>(logits[i]).subspan(r * V, V); };
        float score = 0;
        for (std::size_t j = 0; j < ids.size(); ++j) score += dolphin_row_log_probability(row(P - 1 + j), ids[j]);
        score += dolphin_row_log_probability(row(P - 1 + ids.size()), options.eos_id);
        scored.push_back({ids, hypotheses[i].ctc_score, score, options.ctc_weight * hypotheses[i].ctc_score + score});
    }
    std::stable_sort(scored.begin(), scored.end(), [](const RescoredHypothesis& a, const RescoredHypothesis& b) {
        if (a.combined_score > b.combined_score) return true;
        if (a.combined_score < b.combined_score) return false;
        return ids_before(a.ids, b.ids);
    });
    if (progress && *progress) (*progress)(t + 2, t + 2);
    return scored;
}

}  // namespace vestral::models::dolphin
