#include "models/firered_aed/decoder/decode_step.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "ggml_runtime/device_top1.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "nn/masks.h"
#include "nn/norm.h"

namespace vestral::models::firered_aed {

using namespace ggml_runtime;
using DE = FireRedAedDecoderError;

namespace {

constexpr float kDecoderNormEps = 1e-5f;
constexpr std::uint64_t kI32Limit = std::uint64_t{1} << 31;

std::unexpected<DE> op_failed(const char* stage, const GgmlCpuGraphError& e) { return std::unexpected(DE::construction(stage, e)); }
std::unexpected<DE> op_failed(const LabelledGraphError& e) { return std::unexpected(DE::construction(e.label, e.error)); }

std::expected<ggml_tensor*, DE> input_i32(RunnerGraph& g, std::uint64_t n, const char* name, const char* alloc, const char* mark) {
    auto t = runner_new_tensor_1d_i32(g, n, name);
    if (!t) return op_failed(alloc, t.error());
    if (auto ok = entry_checks(g, "ggml_set_input"); !ok) return op_failed(mark, ok.error());
    ggml_set_input(t->tensor);
    return t->tensor;
}

nn::DecoderLayerWeights layer_view(const FireRedAedDecoderLayerWeights& w, ggml_tensor* zero_k_bias) {
    return {w.self_attn_norm_weight, w.self_attn_norm_bias, w.self_attn_q_weight, w.self_attn_q_bias, w.self_attn_k_weight, zero_k_bias,
            w.self_attn_v_weight,    w.self_attn_v_bias,    w.self_attn_out_weight, w.self_attn_out_bias, w.cross_attn_norm_weight, w.cross_attn_norm_bias,
            w.cross_attn_q_weight,   w.cross_attn_q_bias,   w.cross_attn_out_weight, w.cross_attn_out_bias, w.ffn_norm_weight, w.ffn_norm_bias,
            w.ffn_up_weight,         w.ffn_up_bias,         w.ffn_down_weight,     w.ffn_down_bias};
}

struct StepShape {
    std::uint64_t tokens, total, start;
    ggml_tensor* row = nullptr;   // reusable graph: the self-KV row written
    ggml_tensor* mask = nullptr;  // causal [n, n, 1] or the fixed-capacity mask
};

// Embedding, blocks, tail norm, last row, projection; the logits [V, 1].
std::expected<ggml_tensor*, DE> build_chain(RunnerGraph& g, const FireRedAedDecoderRuntime& rt, ggml_tensor* tokens, ggml_tensor* positions,
                                            const StepShape& s) {
    const FireRedConfig& c = rt.config;
    const std::uint64_t d = c.d_model;
    auto x = checked_get_rows(g, rt.weights.tok_emb, tokens);
    if (!x) return op_failed("embed_get_rows", x.error());
    auto scaled = checked_scale(g, x->tensor, std::sqrt(static_cast<float>(d)));
    if (!scaled) return op_failed("embed_xscale", scaled.error());
    auto p = checked_get_rows(g, rt.weights.pos_enc, positions);
    if (!p) return op_failed("position_get_rows", p.error());
    auto sum = checked_add(g, scaled->tensor, p->tensor);
    if (!sum) return op_failed("embed_add_pos", sum.error());
    ggml_tensor* h = sum->tensor;
    const std::size_t layers = std::min({rt.weights.layers.size(), rt.cross.size(), rt.self_kv->layers.size()});
    for (std::size_t l = 0; l < layers; ++l) {
        const nn::DecoderLayerConfig config{d,      c.n_heads,        c.head_dim,     s.tokens, 1, s.total, s.start, rt.self_positions, rt.cross_rows,
                                            rt.cross_capacity, d, kDecoderNormEps, nn::FfnActivation::Gelu, false, false};
        const nn::DecoderSelfKvStep kv{rt.self_kv->layers[l].key, rt.self_kv->layers[l].value, s.row, s.mask};
        auto out = nn::build_seq2seq_decoder_layer(g, h, config, layer_view(rt.weights.layers[l], rt.zero_k_bias), kv, rt.cross[l]);
        if (!out) return op_failed(out.error());
        h = out->output;
    }
    auto normed = nn::layer_norm_graph(g, h, kDecoderNormEps, rt.weights.out_norm_weight, rt.weights.out_norm_bias,
                                       {"ggml_norm(layer_norm)", "decoder_out_norm", "decoder_out_norm"});
    if (!normed) return op_failed(normed.error());
    auto last = nn::last_token_hidden_view(g, normed->tensor, d, s.tokens);
    if (!last) return op_failed("last_token_view", last.error());
    auto logits = checked_mul_mat(g, rt.weights.out_proj, last->tensor, false);
    if (!logits) return op_failed("output_proj", logits.error());
    return logits->tensor;
}

std::expected<FireRedDecodeStepOutput, DE> read_back(const FireRedAedDecoderRuntime& rt, RunnerGraph& g, ggml_tensor* out) {
    auto read = read_device_top1_token(g, out, rt.device_top1, rt.config.vocab_size);
    if (!read) return std::unexpected(DE::execution(read.error().to_string()));
    return FireRedDecodeStepOutput{std::move(read->logits), read->top1};
}

std::expected<FireRedDecodeStepOutput, DE> one_off_step(FireRedAedDecoderRuntime& rt, std::span<const std::uint32_t> fed, std::uint64_t start) {
    const std::uint64_t n = fed.size();
    std::vector<std::int32_t> ids(n), positions(n);
    for (std::uint64_t k = 0; k < n; ++k) {
        if (fed[k] >= kI32Limit) return std::unexpected(DE::invalid(fmt::format("token id {} does not fit i32", fed[k])));
        ids[k] = static_cast<std::int32_t>(fed[k]);
        std::uint64_t at = 0;
        if (__builtin_add_overflow(start, k, &at)) return std::unexpected(DE::overflow());
        if (at >= kI32Limit) return std::unexpected(DE::invalid(fmt::format("decoder position {} does not fit i32", at)));
        positions[k] = static_cast<std::int32_t>(at);
    }
    auto started = start_graph(*rt.runner);
    if (!started) return std::unexpected(DE::execution(started.error()));
    RunnerGraph& g = *started;
    auto tokens = input_i32(g, n, "firered_dec_tokens", "tokens_alloc", "tokens_input");
    if (!tokens) return std::unexpected(tokens.error());
    auto pos = input_i32(g, n, "firered_dec_positions", "positions_alloc", "positions_input");
    if (!pos) return std::unexpected(pos.error());
    ggml_tensor* mask = nullptr;
    if (n >= 2) {
        auto m = runner_new_tensor_3d_f16(g, n, n, 1, "firered_dec_self_mask");
        if (!m) return op_failed("self_mask_alloc", m.error());
        if (auto ok = entry_checks(g, "ggml_set_input"); !ok) return op_failed("self_mask_input", ok.error());
        ggml_set_input(m->tensor);
        mask = m->tensor;
    }
    auto logits = build_chain(g, rt, *tokens, *pos, {n, start + n, start, nullptr, mask});
    if (!logits) return std::unexpected(logits.error());
    ggml_tensor* out = *logits;
    if (rt.device_top1) {
        auto top = checked_argmax_first(g, out);
        if (!top) return op_failed("output_top1", top.error());
        out = top->tensor;
    }
    if (auto ok = checked_set_output(g, out); !ok) return op_failed("set_output", ok.error());
    if (auto ok = upload_i32_input(g, *tokens, ids, "firered_dec_tokens"); !ok) return op_failed("tokens_upload", ok.error());
    if (auto ok = upload_i32_input(g, *pos, positions, "firered_dec_positions"); !ok) return op_failed("positions_upload", ok.error());
    if (mask) {
        auto values = nn::build_causal_attention_mask(n, "firered_dec_self_mask");
        if (!values) return op_failed(values.error());
        if (auto ok = upload_f16_input(g, mask, **values, "firered_dec_self_mask"); !ok) return op_failed("self_mask_upload", ok.error());
    }
    auto result = read_back(rt, g, out);
    if (result) rt.decoded_prefix = start + n;
    return result;
}

constexpr std::uint64_t kReusableNodes = 16384;

bool reusable_is_stale(FireRedAedDecoderRuntime& rt) {
    if (!rt.reusable) return true;
    RunnerGraph& g = rt.reusable->session.graph();
    return g.poisoned || g.scheduler_poisoned() || rt.reusable->positions != rt.self_positions || rt.reusable->cross_rows != rt.cross_rows ||
           rt.reusable->top1 != rt.device_top1;
}

std::expected<void, DE> build_reusable_step(FireRedAedDecoderRuntime& rt) {
    rt.reusable.reset();
    const std::uint64_t m = rt.self_positions;
    auto session = open_persistent_graph_context(*rt.runner, graph_context_bytes(kReusableNodes), kReusableNodes, false);
    if (!session) return op_failed("reuse_session", session.error());
    RunnerGraph& g = session->graph();
    auto token = input_i32(g, 1, "firered_reuse_token", "reuse_token_alloc", "reuse_token_input");
    if (!token) return std::unexpected(token.error());
    auto row = input_i32(g, 1, "firered_reuse_row", "reuse_row_alloc", "reuse_row_input");
    if (!row) return std::unexpected(row.error());
    auto position = input_i32(g, 1, "firered_reuse_position", "reuse_position_alloc", "reuse_position_input");
    if (!position) return std::unexpected(position.error());
    auto mask = runner_new_tensor_3d_f16(g, m, 1, 1, "firered_reuse_self_mask");
    if (!mask) return op_failed("reuse_self_mask_alloc", mask.error());
    if (auto ok = entry_checks(g, "ggml_set_input"); !ok) return op_failed("reuse_self_mask_input", ok.error());
    ggml_set_input(mask->tensor);
    // The key and value are written at the row input; attention spans every row under the mask.
    auto logits = build_chain(g, rt, *token, *position, {1, m, 0, *row, mask->tensor});
    if (!logits) return std::unexpected(logits.error());
    ggml_tensor* out = *logits;
    if (rt.device_top1) {
        auto top = checked_argmax_first(g, out);
        if (!top) return op_failed("reuse_output_top1", top.error());
        out = top->tensor;
    }
    if (auto ok = checked_set_output(g, out); !ok) return op_failed("reuse_set_output", ok.error());
    if (auto ok = mark_side_effect_root(g, out); !ok) return op_failed("reuse_set_output", ok.error());
    if (auto ok = prepare_side_effect_graph(g); !ok) return op_failed("reuse_prepare_outputs", ok.error());
    rt.reusable.emplace(FireRedReusableStep{std::move(*session), *token, *row, *position, mask->tensor, out, m, rt.cross_rows, rt.device_top1});
    return {};
}

std::expected<FireRedDecodeStepOutput, DE> reusable_step(FireRedAedDecoderRuntime& rt, std::uint32_t token, std::uint64_t cached) {
    if (cached >= rt.self_positions) return std::unexpected(DE::invalid(fmt::format("decoder position {} exceeds max context {}", cached, rt.self_positions)));
    if (token >= kI32Limit) return std::unexpected(DE::invalid(fmt::format("token id {} does not fit i32", token)));
    if (cached >= kI32Limit) return std::unexpected(DE::invalid(fmt::format("decoder position {} does not fit i32", cached)));
    if (reusable_is_stale(rt)) {
        if (auto ok = build_reusable_step(rt); !ok) return std::unexpected(ok.error());
    }
    FireRedReusableStep& r = *rt.reusable;
    RunnerGraph& g = r.session.graph();
    const std::int32_t id = static_cast<std::int32_t>(token), at = static_cast<std::int32_t>(cached);
    for (auto [tensor, value, name, stage] : {std::tuple{r.token, id, "firered_reuse_token", "reuse_token_upload"},
                                              std::tuple{r.row, at, "firered_reuse_row", "reuse_row_upload"},
                                              std::tuple{r.position, at, "firered_reuse_position", "reuse_position_upload"}}) {
        if (auto ok = upload_i32_input(g, tensor, std::span(&value, 1), name); !ok) return op_failed(stage, ok.error());
    }
    const std::uint64_t visible[] = {cached + 1};
    auto mask = nn::build_fixed_kv_attention_mask(r.positions, visible);
    if (!mask) return op_failed("reuse_self_mask", mask.error());
    if (auto ok = upload_f16_input(g, r.mask, *mask, "firered_reuse_self_mask"); !ok) return op_failed("reuse_self_mask_upload", ok.error());
    auto result = read_back(rt, g, r.out);
    if (result) rt.decoded_prefix = cached + 1;
    return result;
}

}  // namespace

void release_firered_decode_graph(FireRedAedDecoderRuntime& runtime) { runtime.reusable.reset(); }

std::expected<FireRedDecodeStepOutput, FireRedAedDecoderError> decode_step_firered_aed(FireRedAedDecoderRuntime& rt, std::span<const std::uint32_t> prompt,
                                                                                     std::span<const std::uint32_t> generated) {
    std::vector<std::uint32_t> history(prompt.begin(), prompt.end());
    history.insert(history.end(), generated.begin(), generated.end());
    const std::uint64_t count = history.size(), cached = rt.decoded_prefix;
    if (count == 0) return std::unexpected(DE::invalid("decoder token_count must be > 0"));
    if (count > rt.self_positions) return std::unexpected(DE::invalid(fmt::format("decoder token_count {} exceeds max context {}", count, rt.self_positions)));
    if (cached == 0) return one_off_step(rt, history, 0);
    const std::uint64_t expected = cached == std::numeric_limits<std::uint64_t>::max() ? cached : cached + 1;
    if (count != expected) {
        return std::unexpected(DE::invalid(fmt::format("incremental decoder prefix mismatch: got {} tokens, expected {} cached + 1", count, cached)));
    }
    if (rt.reuse_decode_graph) return reusable_step(rt, history.back(), cached);
    return one_off_step(rt, std::span(history).subspan(cached), cached);
}

}  // namespace vestral::models::firered_aed
