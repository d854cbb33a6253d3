#include "models/dolphin/decoder/hotwords.h"

#include <fmt/format.h>

#include <cmath>
#include <numeric>
#include <optional>

#include "common/unicode_trim.h"
#include "decoding/graph_input_indices.h"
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

using HotKind = DolphinHotwordContextError::Kind;
constexpr std::uint64_t W = kDolphinHotwordWidth, kGates = 4 * W, kHeads = 4, kHeadDim = W / kHeads;
constexpr const char* kRnn = "context_module.context_extractor.sen_rnn.";

DolphinHotwordContextError hotword_load_error(const DolphinLoadError& e) {
    switch (e.kind) {
        case DolphinLoadError::Kind::MissingWeight: return {HotKind::MissingWeight, e.name};
        case DolphinLoadError::Kind::WeightSize: return {HotKind::WeightSize, e.name, e.found, e.expected};
        case DolphinLoadError::Kind::Ggml: break;
    }
    return {HotKind::Ggml, e.name, 0, 0, e.graph_error};
}

std::unexpected<DolphinHotwordContextError> hotword_shape(std::string m) { return std::unexpected(DolphinHotwordContextError{HotKind::Shape, std::move(m)}); }
std::unexpected<DolphinHotwordContextError> hotword_ggml(const LabelledGraphError& e) {
    return std::unexpected(DolphinHotwordContextError{HotKind::Ggml, e.label, 0, 0, e.error.to_string()});
}

struct LstmWeights {
    ggml_tensor *w_ih, *w_hh, *b_ih, *b_hh;
};

struct LstmState {
    ggml_tensor *h, *c;
};

Labelled<LstmState> lstm_step(RunnerGraph& g, const LstmWeights& w, ggml_tensor* x, const LstmState& s) {
    VESTRAL_NN_STEP(gi, at("hotword_lstm_input", checked_mul_mat(g, w.w_ih, x, false)));
    VESTRAL_NN_STEP(gib, at("hotword_lstm_input_bias", checked_add(g, gi->tensor, w.b_ih)));
    VESTRAL_NN_STEP(r, at("hotword_lstm_recurrent", checked_mul_mat(g, w.w_hh, s.h, false)));
    VESTRAL_NN_STEP(gr, at("hotword_lstm_recurrent_add", checked_add(g, gib->tensor, r->tensor)));
    VESTRAL_NN_STEP(gates, at("hotword_lstm_recurrent_bias", checked_add(g, gr->tensor, w.b_hh)));
    auto gate = [&](std::uint64_t k, const char* view, const char* label, bool tanh) -> Labelled<TensorHandle> {
        VESTRAL_NN_STEP(v, at(view, checked_view_1d(g, gates->tensor, W, k * W * 4)));
        return at(label, tanh ? checked_tanh(g, v->tensor) : checked_sigmoid(g, v->tensor));
    };
    VESTRAL_NN_STEP(i, gate(0, "hotword_lstm_input_view", "hotword_lstm_input_gate", false));
    VESTRAL_NN_STEP(f, gate(1, "hotword_lstm_forget_view", "hotword_lstm_forget_gate", false));
    VESTRAL_NN_STEP(u, gate(2, "hotword_lstm_cell_view", "hotword_lstm_cell_gate", true));
    VESTRAL_NN_STEP(o, gate(3, "hotword_lstm_output_view", "hotword_lstm_output_gate", false));
    VESTRAL_NN_STEP(fc, at("hotword_lstm_forget_mul", checked_mul(g, f->tensor, s.c)));
    VESTRAL_NN_STEP(iu, at("hotword_lstm_input_mul", checked_mul(g, i->tensor, u->tensor)));
    VESTRAL_NN_STEP(c, at("hotword_lstm_cell_add", checked_add(g, fc->tensor, iu->tensor)));
    VESTRAL_NN_STEP(tc, at("hotword_lstm_cell_tanh", checked_tanh(g, c->tensor)));
    VESTRAL_NN_STEP(h, at("hotword_lstm_hidden", checked_mul(g, o->tensor, tc->tensor)));
    return LstmState{h->tensor, c->tensor};
}

// Hidden outputs by position and the final state of one direction.
std::expected<std::pair<std::vector<ggml_tensor*>, LstmState>, LabelledGraphError> lstm_direction(RunnerGraph& g, const LstmWeights& w,
                                                                                               const std::vector<ggml_tensor*>& xs, ggml_tensor* zero,
                                                                                               bool backward) {
    std::vector<ggml_tensor*> out(xs.size());
    LstmState s{zero, zero};
    for (std::size_t k = 0; k < xs.size(); ++k) {
        const std::size_t i = backward ? xs.size() - 1 - k : k;
        auto next = lstm_step(g, w, xs[i], s);
        if (!next) return std::unexpected(next.error());
        s = *next;
        out[i] = s.h;
    }
    return std::pair{std::move(out), s};
}

}  // namespace

std::string DolphinHotwordContextError::to_string() const {
    switch (kind) {
        case HotKind::MissingWeight: return fmt::format("dolphin hotword context missing weight tensor '{}'", detail);
        case HotKind::WeightSize: return fmt::format("dolphin hotword context weight '{}' has {} values, expected {}", detail, found, expected);
        case HotKind::Shape: return "dolphin hotword context shape error: " + detail;
        case HotKind::Ggml: return fmt::format("dolphin hotword biasing GGML backend failed at {}: {}", detail, graph_error);
    }
    return {};
}

std::vector<std::vector<std::uint32_t>> tokenize_dolphin_hotwords(std::span<const std::string> hotwords, std::span<const std::string> vocabulary) {
    auto find = [&](std::string_view text) -> std::optional<std::uint32_t> {
        for (std::size_t i = 0; i < vocabulary.size(); ++i) {
            if (vocabulary[i] == text) return static_cast<std::uint32_t>(i);
        }
        return std::nullopt;
    };
    const auto unk = find("<unk>");
    std::vector<std::vector<std::uint32_t>> out;
    for (const std::string& phrase : hotwords) {
        std::vector<std::uint32_t> ids;
        for (std::size_t at = 0; at < phrase.size();) {
            std::uint32_t cp = 0;
            std::size_t n = decode_utf8_at(phrase, at, cp);
            if (n == 0) n = 1;
            if (auto id = find(std::string_view(phrase).substr(at, n))) ids.push_back(*id);
            else if (unk) ids.push_back(*unk);
            at += n;
        }
        out.push_back(std::move(ids));
    }
    return out;
}

std::expected<std::vector<float>, DolphinHotwordContextError> embed_dolphin_hotwords(const DolphinRuntimeWeights& weights,
                                                                                   const std::vector<std::vector<std::uint32_t>>& phrases,
                                                                                   std::uint64_t vocab_size, GraphBackendKind placement) {
    if (vocab_size == 0) return hotword_shape("hotword vocabulary must be non-empty");
    std::vector<std::vector<std::uint32_t>> items{{0}};
    std::uint64_t longest = 1;
    for (const auto& p : phrases) {
        if (p.empty()) return hotword_shape("hotword phrase produced zero tokens");
        for (std::uint32_t id : p) {
            if (id >= vocab_size) return hotword_shape("hotword token id exceeds vocabulary");
        }
        items.push_back(p);
        longest = std::max<std::uint64_t>(longest, p.size());
    }
    std::uint64_t nodes = 0;
    if (__builtin_mul_overflow(longest, 128, &nodes) || __builtin_add_overflow(nodes, 512, &nodes)) return hotword_shape("hotword recurrent graph capacity overflowed");
    auto runner = new_dolphin_graph_runner(placement, std::max<std::uint64_t>(2048, nodes));
    if (!runner) return hotword_ggml({"context_runner", runner.error()});
    std::optional<StaticTensorArena> arena;
    auto created = create_static_tensor_arena_context(*runner, graph_context_bytes(21));
    if (!created) return hotword_ggml({"context_arena", created.error()});
    arena.emplace(std::move(*created));
    DolphinArenaLoader load(weights, *arena, "dolphin_hotword_weight");
    using Dims = std::vector<std::uint64_t>;
    auto embedding = load.linear("context_module.context_extractor.word_embedding.weight", W, vocab_size);
    if (!embedding) return std::unexpected(hotword_load_error(embedding.error()));
    LstmWeights lstm[2][2];
    for (int layer = 0; layer < 2; ++layer) {
        for (int dir = 0; dir < 2; ++dir) {
            const char* suffix = dir ? "_reverse" : "";
            auto w_ih = load.linear(fmt::format("{}weight_ih_l{}{}", kRnn, layer, suffix), layer ? 2 * W : W, kGates);
            if (!w_ih) return std::unexpected(hotword_load_error(w_ih.error()));
            auto w_hh = load.linear(fmt::format("{}weight_hh_l{}{}", kRnn, layer, suffix), W, kGates);
            if (!w_hh) return std::unexpected(hotword_load_error(w_hh.error()));
            auto b_ih = load.f32(fmt::format("{}bias_ih_l{}{}", kRnn, layer, suffix), Dims{kGates}, "weight_alloc_1d");
            if (!b_ih) return std::unexpected(hotword_load_error(b_ih.error()));
            auto b_hh = load.f32(fmt::format("{}bias_hh_l{}{}", kRnn, layer, suffix), Dims{kGates}, "weight_alloc_1d");
            if (!b_hh) return std::unexpected(hotword_load_error(b_hh.error()));
            lstm[layer][dir] = {*w_ih, *w_hh, *b_ih, *b_hh};
        }
    }
    auto proj_w = load.linear("context_module.context_encoder.0.weight", kGates, W);
    if (!proj_w) return std::unexpected(hotword_load_error(proj_w.error()));
    ggml_tensor* vec[3];
    const char* vec_names[3] = {"context_module.context_encoder.0.bias", "context_module.context_encoder.1.weight", "context_module.context_encoder.1.bias"};
    for (int i = 0; i < 3; ++i) {
        auto t = load.f32(vec_names[i], Dims{W}, "weight_alloc_1d");
        if (!t) return std::unexpected(hotword_load_error(t.error()));
        vec[i] = *t;
    }
    if (auto ok = load.upload(); !ok) return std::unexpected(hotword_load_error(ok.error()));

    std::vector<float> rows;
    rows.reserve(items.size() * W);
    const std::vector<float> zeros(W, 0.0f);
    for (const auto& item : items) {
        const std::uint64_t n = item.size();
        std::vector<std::int32_t> ids;
        for (std::uint32_t id : item) {
            if (id > static_cast<std::uint32_t>(INT32_MAX)) return hotword_shape("hotword token id exceeds i32");
            ids.push_back(static_cast<std::int32_t>(id));
        }
        auto started = start_graph(*runner);
        if (!started) return std::unexpected(DolphinHotwordContextError{HotKind::Ggml, "context_tokens_alloc", 0, 0, started.error()});
        RunnerGraph& g = *started;
        auto build = [&]() -> std::expected<std::pair<ggml_tensor*, std::pair<ggml_tensor*, ggml_tensor*>>, decoding::HotwordRowsError> {
            VESTRAL_NN_STEP(tokens, at("context_tokens_alloc", runner_new_tensor_1d_i32(g, n, "dolphin_hotword_tokens")));
            VESTRAL_NN_STEP(zero, at("context_zero_alloc", runner_new_tensor_1d(g, W, "dolphin_hotword_zero_state")));
            VESTRAL_NN_STEP(e, at("context_embedding_lookup", checked_get_rows(g, *embedding, tokens->tensor)));
            std::vector<std::uint64_t> row_numbers(n);
            std::iota(row_numbers.begin(), row_numbers.end(), std::uint64_t{0});
            VESTRAL_NN_STEP(row_views, decoding::hotword_embedding_rows(g, e->tensor, row_numbers));
            const std::vector<ggml_tensor*>& xs = *row_views;
            auto f0 = lstm_direction(g, lstm[0][0], xs, zero->tensor, false);
            if (!f0) return std::unexpected(f0.error());
            auto b0 = lstm_direction(g, lstm[0][1], xs, zero->tensor, true);
            if (!b0) return std::unexpected(b0.error());
            std::vector<ggml_tensor*> xs1;
            for (std::uint64_t i = 0; i < n; ++i) {
                VESTRAL_NN_STEP(x, at("context_layer1_concat", checked_concat(g, f0->first[i], b0->first[i], 0)));
                xs1.push_back(x->tensor);
            }
            auto f1 = lstm_direction(g, lstm[1][0], xs1, zero->tensor, false);
            if (!f1) return std::unexpected(f1.error());
            auto b1 = lstm_direction(g, lstm[1][1], xs1, zero->tensor, true);
            if (!b1) return std::unexpected(b1.error());
            VESTRAL_NN_STEP(s1, at("context_state_concat", checked_concat(g, b1->second.h, f1->second.h, 0)));
            VESTRAL_NN_STEP(s2, at("context_state_concat", checked_concat(g, s1->tensor, b1->second.c, 0)));
            VESTRAL_NN_STEP(s3, at("context_state_concat", checked_concat(g, s2->tensor, f1->second.c, 0)));
            VESTRAL_NN_STEP(p, at("context_projection", checked_mul_mat(g, *proj_w, s3->tensor, false)));
            VESTRAL_NN_STEP(pb, at("context_projection", checked_add(g, p->tensor, vec[0])));
            VESTRAL_NN_STEP(row, nn::layer_norm_graph(g, pb->tensor, 1e-5f, vec[1], vec[2], {"context_norm", "context_norm", "context_norm"}));
            return std::pair{row->tensor, std::pair{tokens->tensor, zero->tensor}};
        };
        auto graph = build();
        if (!graph) {
            if (const auto* overflow = std::get_if<decoding::HotwordRowOffsetOverflow>(&graph.error())) return hotword_shape(std::string(overflow->text));
            return hotword_ggml(std::get<LabelledGraphError>(graph.error()));
        }
        auto [row, inputs] = *graph;
        if (auto ok = checked_set_output(g, row); !ok) return hotword_ggml({"context_set_output", ok.error()});
        if (auto ok = entry_checks(g, "ggml_set_input"); !ok) return hotword_ggml({"context_tokens_input", ok.error()});
        ggml_set_input(inputs.first);
        ggml_set_input(inputs.second);
        if (auto ok = upload_i32_input(g, inputs.first, ids, "dolphin_hotword_tokens"); !ok) return hotword_ggml({"context_upload_tokens", ok.error()});
        if (auto ok = upload_f32_input(g, inputs.second, zeros, "dolphin_hotword_zero_state"); !ok) return hotword_ggml({"context_upload_zero", ok.error()});
        const OutputRequest request{row, W};
        auto computed = compute_graph_outputs_f32(g, std::span(&request, 1));
        if (!computed) return hotword_ggml({"context_compute", computed.error()});
        rows.insert(rows.end(), computed->values[0].begin(), computed->values[0].end());
    }
    return rows;
}

std::expected<std::vector<float>, DolphinHotwordContextError> bias_dolphin_encoder_output(const DolphinRuntimeWeights& weights, std::span<const float> enc,
                                                                                        std::uint64_t frames, std::span<const float> context,
                                                                                        GraphBackendKind placement) {
    if (enc.size() != frames * W) return hotword_shape(fmt::format("encoder_out has {} values, expected {}x{}", enc.size(), frames, W));
    if (context.empty() || context.size() % W != 0) return hotword_shape(fmt::format("context_emb has {} values, not a positive multiple of {}", context.size(), W));
    const std::uint64_t N = context.size() / W;
    auto runner = new_dolphin_graph_runner(placement, 2048);
    if (!runner) return hotword_ggml({"runner_init", runner.error()});
    std::optional<StaticTensorArena> arena;
    auto created = create_static_tensor_arena_context(*runner, graph_context_bytes(12));
    if (!created) return hotword_ggml({"static_tensor_arena", created.error()});
    arena.emplace(std::move(*created));
    DolphinArenaLoader load(weights, *arena, "dolphin_hotword_weight");
    using Dims = std::vector<std::uint64_t>;
    const char* linears[5] = {"context_module.biasing_layer.linear_q", "context_module.biasing_layer.linear_k", "context_module.biasing_layer.linear_v",
                              "context_module.biasing_layer.linear_out", "context_module.combiner"};
    ggml_tensor* lw[5];
    ggml_tensor* lb[5];
    for (int i = 0; i < 5; ++i) {
        auto w = load.linear(fmt::format("{}.weight", linears[i]), W, W);
        if (!w) return std::unexpected(hotword_load_error(w.error()));
        auto b = load.f32(fmt::format("{}.bias", linears[i]), Dims{W}, "weight_alloc_1d");
        if (!b) return std::unexpected(hotword_load_error(b.error()));
        lw[i] = *w, lb[i] = *b;
    }
    auto norm_w = load.f32("context_module.norm_aft_combiner.weight", Dims{W}, "weight_alloc_1d");
    if (!norm_w) return std::unexpected(hotword_load_error(norm_w.error()));
    auto norm_b = load.f32("context_module.norm_aft_combiner.bias", Dims{W}, "weight_alloc_1d");
    if (!norm_b) return std::unexpected(hotword_load_error(norm_b.error()));
    if (auto ok = load.upload(); !ok) return std::unexpected(hotword_load_error(ok.error()));

    auto started = start_graph(*runner);
    if (!started) return std::unexpected(DolphinHotwordContextError{HotKind::Ggml, "encoder_alloc", 0, 0, started.error()});
    RunnerGraph& g = *started;
    auto build = [&]() -> std::expected<std::array<ggml_tensor*, 3>, LabelledGraphError> {
        VESTRAL_NN_STEP(x, at("encoder_alloc", runner_new_tensor_2d_f32(g, W, frames, "dolphin_hotword_encoder_out")));
        VESTRAL_NN_STEP(c, at("context_alloc", runner_new_tensor_2d_f32(g, W, N, "dolphin_hotword_context_emb")));
        auto linear = [&](int i, ggml_tensor* in, const char* label) -> Labelled<TensorHandle> {
            VESTRAL_NN_STEP(y, at(label, checked_mul_mat(g, lw[i], in, false)));
            return at(label, checked_add(g, y->tensor, lb[i]));
        };
        auto heads = [&](ggml_tensor* t, std::uint64_t rows, const char* cont_label) -> Labelled<TensorHandle> {
            VESTRAL_NN_STEP(r, at("hotword_attn_reshape", checked_reshape_3d(g, t, kHeadDim, kHeads, rows)));
            VESTRAL_NN_STEP(p, at("hotword_attn_permute", checked_permute(g, r->tensor, 0, 2, 1, 3)));
            if (!cont_label) return p;
            return at(cont_label, checked_cont(g, p->tensor));
        };
        VESTRAL_NN_STEP(q, linear(0, x->tensor, "hotword_q"));
        VESTRAL_NN_STEP(k, linear(1, c->tensor, "hotword_k"));
        VESTRAL_NN_STEP(v, linear(2, c->tensor, "hotword_v"));
        VESTRAL_NN_STEP(qh, heads(q->tensor, frames, nullptr));
        VESTRAL_NN_STEP(kh, heads(k->tensor, N, "hotword_k_cont"));
        VESTRAL_NN_STEP(vh, heads(v->tensor, N, "hotword_attn_cont"));
        VESTRAL_NN_STEP(s, at("hotword_scores", checked_mul_mat(g, kh->tensor, qh->tensor, false)));
        VESTRAL_NN_STEP(ss, at("hotword_scale", checked_scale(g, s->tensor, 1.0f / std::sqrt(static_cast<float>(kHeadDim)))));
        VESTRAL_NN_STEP(a, at("hotword_softmax", checked_soft_max(g, ss->tensor)));
        VESTRAL_NN_STEP(vp, at("hotword_v_t", checked_permute(g, vh->tensor, 1, 0, 2, 3)));
        VESTRAL_NN_STEP(vt, at("hotword_v_t", checked_cont(g, vp->tensor)));
        VESTRAL_NN_STEP(z, at("hotword_ctx", checked_mul_mat(g, vt->tensor, a->tensor, false)));
        VESTRAL_NN_STEP(zp, at("hotword_merge", checked_permute(g, z->tensor, 0, 2, 1, 3)));
        VESTRAL_NN_STEP(zc, at("hotword_merge", checked_cont(g, zp->tensor)));
        VESTRAL_NN_STEP(zm, at("hotword_merge", checked_reshape_2d(g, zc->tensor, W, frames)));
        VESTRAL_NN_STEP(o, linear(3, zm->tensor, "hotword_out"));
        VESTRAL_NN_STEP(m, linear(4, o->tensor, "hotword_combiner"));
        VESTRAL_NN_STEP(r, at("hotword_residual", checked_add(g, x->tensor, m->tensor)));
        VESTRAL_NN_STEP(y, nn::layer_norm_graph(g, r->tensor, 1e-5f, *norm_w, *norm_b, {"hotword_norm", "hotword_norm", "hotword_norm"}));
        return std::array{y->tensor, x->tensor, c->tensor};
    };
    auto graph = build();
    if (!graph) return hotword_ggml(graph.error());
    auto [y, x, c] = *graph;
    if (auto ok = checked_set_output(g, y); !ok) return hotword_ggml({"set_output", ok.error()});
    if (auto ok = entry_checks(g, "ggml_set_input"); !ok) return hotword_ggml({"mark_input(hotword_tensor)", ok.error()});
    ggml_set_input(x);
    ggml_set_input(c);
    if (auto ok = upload_f32_input(g, x, enc, "dolphin_hotword_encoder_out"); !ok) return hotword_ggml({"upload_encoder", ok.error()});
    if (auto ok = upload_f32_input(g, c, context, "dolphin_hotword_context_emb"); !ok) return hotword_ggml({"upload_context", ok.error()});
    const OutputRequest request{y, frames * W};
    auto computed = compute_graph_outputs_f32(g, std::span(&request, 1));
    if (!computed) return hotword_ggml({"compute", computed.error()});
    return std::move(computed->values[0]);
}

}  // namespace vestral::models::dolphin
