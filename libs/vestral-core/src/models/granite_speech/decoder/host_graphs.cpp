#include "models/granite_speech/decoder/host_graphs.h"

#include <exception>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "host_memory/host_state_quote.h"
#include "models/granite_speech/decoder/graph_step.h"

namespace vestral::models::granite_speech {

using namespace ggml_runtime;
using GE = GraniteDecoderError;

namespace {

std::expected<ggml_tensor*, GE> new_input(CheckedTensor created, const char* alloc_label) { return at(alloc_label, std::move(created)); }

// The logits vector, reserved fallibly; a failure is recorded under `stage`.
std::expected<std::vector<float>, GE> reserve_logits(std::uint64_t vocab, const char* stage, const char* prefix) {
    std::vector<float> logits;
    try {
        logits.reserve(vocab);
    } catch (const std::exception& e) {
        auto failure = host_memory::stage_failure(e.what(), stage);
        return std::unexpected(GE::shape(prefix + failure.detail));
    }
    logits.resize(vocab, 0.0f);
    return logits;
}

}  // namespace

std::expected<GraniteStepOutput, GE> granite_session_prefill(GgmlGraphRunner& runner, const GraniteDecoderHandles& handles, const GraniteDecoderConfig& c,
                                                            std::span<const float> embeddings, std::uint64_t n, GraniteHostKvCache& host_kv) {
    auto started = start_graph(runner);
    if (!started) return std::unexpected(GE::shape(started.error()));
    RunnerGraph& g = *started;
    GRANITE_TRY(embeds, new_input(runner_new_tensor_2d_f32(g, c.hidden_size, n, "granite_session_prefill_embeds"), "session_prefill_input_alloc"));
    GRANITE_TRY(positions, new_input(runner_new_tensor_1d_i32(g, n, "granite_session_prefill_positions"), "session_prefill_positions_alloc"));
    GRANITE_TRY(mask, new_input(runner_new_tensor_2d_f32(g, n, n, "granite_session_prefill_mask"), "session_prefill_mask_alloc"));
    GRANITE_TRY(x0, at("session_prefill_embed_scale", checked_scale(g, embeds, c.embedding_multiplier)));
    auto rope = granite_rope_params(c, n);
    if (!rope) return std::unexpected(GE::graph("session_prefill_rope_params", rope.error()));
    ggml_tensor* x = x0;
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> kv;
    kv.reserve(c.num_hidden_layers);
    for (std::uint64_t l = 0; l < c.num_hidden_layers; ++l) {
        const GraniteLayerWeights& w = granite_layer_weights(handles, l);
        auto qkv = granite_attention_input(g, x, positions, w, c, n, *rope);
        if (!qkv) return std::unexpected(qkv.error());
        GRANITE_TRY(kp, at("session_prefill_k_token_permute", checked_permute(g, qkv->k, 0, 2, 1, 3)));
        GRANITE_TRY(kt, at("session_prefill_k_token_contiguous", checked_cont(g, kp)));
        GRANITE_TRY(vp, at("session_prefill_v_token_permute", checked_permute(g, qkv->v, 0, 2, 1, 3)));
        GRANITE_TRY(vt, at("session_prefill_v_token_contiguous", checked_cont(g, vp)));
        kv.emplace_back(kt, vt);
        GRANITE_TRY(attended, granite_naive_attention(g, qkv->q, qkv->k, qkv->v, mask, c.attention_multiplier,
                                                      {"session_prefill_scores", "session_prefill_softmax", "session_prefill_v_transpose",
                                                       "session_prefill_v_cont", "session_prefill_attended"}));
        GRANITE_TRY(next, granite_attention_output_mlp(g, x, attended, w, c, n, false));
        x = next;
    }
    GRANITE_TRY(logits, granite_logits(g, x, handles, c, n, {"lm_head_reshape", "session_prefill_last_hidden", "lm_head", "session_prefill_logits_scale"}));
    GRANITE_CHECK(at("session_prefill_set_output_logits", checked_set_output(g, logits)));
    std::vector<ggml_tensor*> outputs{logits};
    for (auto [k, v] : kv) {
        GRANITE_CHECK(at("session_prefill_set_output_k", checked_set_output(g, k)));
        GRANITE_CHECK(at("session_prefill_set_output_v", checked_set_output(g, v)));
        outputs.push_back(k);
        outputs.push_back(v);
    }
    GRANITE_CHECK(mark_graph_input(g, embeds, "session_prefill_mark_input_embeds"));
    GRANITE_CHECK(mark_graph_input(g, positions, "session_prefill_mark_input_positions"));
    GRANITE_CHECK(mark_graph_input(g, mask, "session_prefill_mark_input_mask"));
    GRANITE_CHECK(at("session_prefill_prepare_outputs", allocate_runner_graph(g, outputs)));
    GRANITE_CHECK(at("session_prefill_upload_embeds", upload_f32_input(g, embeds, embeddings, "granite_session_prefill_embeds")));
    const auto position_values = counting_i32(n);
    GRANITE_CHECK(at("session_prefill_upload_positions", upload_i32_input(g, positions, position_values, "granite_session_prefill_positions")));
    const auto mask_values = granite_causal_mask(n);
    GRANITE_CHECK(at("session_prefill_upload_mask", upload_f32_input(g, mask, mask_values, "granite_session_prefill_mask")));

    if (host_kv.k.size() != c.num_hidden_layers || host_kv.v.size() != c.num_hidden_layers) {
        return std::unexpected(GE::shape("granite admitted host KV layer count does not match decoder"));
    }
    std::uint64_t written = 0;
    if (__builtin_mul_overflow(c.head_dim, c.num_key_value_heads, &written) || __builtin_mul_overflow(written, n, &written)) {
        return std::unexpected(GE::shape("granite prefill host KV written length overflowed"));
    }
    auto logit_values = reserve_logits(c.vocab_size, "granite_prefill_logits_allocate", "granite prefill logits allocation failed: ");
    if (!logit_values) return std::unexpected(logit_values.error());
    std::vector<BufferRequest> reads{{logits, logit_values->data(), c.vocab_size}};
    for (std::uint64_t l = 0; l < c.num_hidden_layers; ++l) {
        if (host_kv.k[l].size() < written || host_kv.v[l].size() < written) {
            return std::unexpected(GE::shape("granite admitted host KV storage is smaller than prefill"));
        }
        reads.push_back({kv[l].first, host_kv.k[l].data(), written});
        reads.push_back({kv[l].second, host_kv.v[l].data(), written});
    }
    auto computed = build_compute_outputs(g, reads);
    if (!computed) return std::unexpected(GE::graph("session_prefill_compute", computed.error()));
    return GraniteStepOutput{std::move(*logit_values), std::nullopt, evidence_of(*computed)};
}

std::expected<GraniteStepOutput, GE> run_granite_host_kv_decode_step(GraniteDecodeSession& session, std::span<const float> row) {
    const GraniteDecoderConfig& c = session.config;
    if (!session.host_kv) return std::unexpected(GE::shape("granite CPU decode path has no admitted host KV owner"));
    GraniteHostKvCache& cache = session.host_kv->state;
    if (cache.k.size() != c.num_hidden_layers || cache.v.size() != c.num_hidden_layers) {
        return std::unexpected(GE::shape("granite admitted host KV layer count does not match decoder"));
    }
    const std::uint64_t p = session.position, R = c.head_dim * c.num_key_value_heads;
    std::uint64_t history = 0, row_end = 0;
    if (__builtin_mul_overflow(p, R, &history)) return std::unexpected(GE::shape("granite step host KV history length overflowed"));
    if (__builtin_add_overflow(history, R, &row_end)) return std::unexpected(GE::shape("granite step host KV row end overflowed"));
    for (std::uint64_t l = 0; l < c.num_hidden_layers; ++l) {
        if (cache.k[l].size() < row_end || cache.v[l].size() < row_end) {
            return std::unexpected(GE::shape("granite admitted host KV storage is smaller than decode step"));
        }
    }
    auto started = start_graph(*session.runner);
    if (!started) return std::unexpected(GE::shape(started.error()));
    RunnerGraph& g = *started;
    GRANITE_TRY(embed, new_input(runner_new_tensor_2d_f32(g, c.hidden_size, 1, "granite_session_step_embed"), "session_step_input_alloc"));
    GRANITE_TRY(position, new_input(runner_new_tensor_1d_i32(g, 1, "granite_session_step_position"), "session_step_position_alloc"));
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> hist;
    for (std::uint64_t l = 0; l < c.num_hidden_layers; ++l) {
        GRANITE_TRY(kh, new_input(runner_new_tensor_3d_f32(g, c.head_dim, c.num_key_value_heads, p, "granite_session_step_k_hist"), "session_step_k_hist_alloc"));
        GRANITE_TRY(vh, new_input(runner_new_tensor_3d_f32(g, c.head_dim, c.num_key_value_heads, p, "granite_session_step_v_hist"), "session_step_v_hist_alloc"));
        hist.emplace_back(kh, vh);
    }
    GRANITE_TRY(x0, at("session_step_embed_scale", checked_scale(g, embed, c.embedding_multiplier)));
    auto rope = granite_rope_params(c, p + 1);
    if (!rope) return std::unexpected(GE::graph("session_step_rope_params", rope.error()));
    ggml_tensor* x = x0;
    std::vector<ggml_tensor*> outputs;
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> fresh;
    for (std::uint64_t l = 0; l < c.num_hidden_layers; ++l) {
        const GraniteLayerWeights& w = granite_layer_weights(session.handles, l);
        auto qkv = granite_attention_input(g, x, position, w, c, 1, *rope);
        if (!qkv) return std::unexpected(qkv.error());
        fresh.emplace_back(qkv->k, qkv->v);
        GRANITE_TRY(kp, at("session_step_k_history_permute", checked_permute(g, hist[l].first, 0, 2, 1, 3)));
        GRANITE_TRY(kc, at("session_step_k_history_contiguous", checked_cont(g, kp)));
        GRANITE_TRY(vp, at("session_step_v_history_permute", checked_permute(g, hist[l].second, 0, 2, 1, 3)));
        GRANITE_TRY(vc, at("session_step_v_history_contiguous", checked_cont(g, vp)));
        GRANITE_TRY(ka, at("session_step_k_concat", checked_concat(g, kc, qkv->k, 1)));
        GRANITE_TRY(va, at("session_step_v_concat", checked_concat(g, vc, qkv->v, 1)));
        GRANITE_TRY(attended, granite_naive_attention(g, qkv->q, ka, va, nullptr, c.attention_multiplier,
                                                      {"session_step_scores", "session_step_softmax", "session_step_v_transpose", "session_step_v_cont",
                                                       "session_step_attended"}));
        GRANITE_TRY(next, granite_attention_output_mlp(g, x, attended, w, c, 1, false));
        x = next;
    }
    GRANITE_TRY(logits, granite_logits(g, x, session.handles, c, 1, {"lm_head_reshape", nullptr, "lm_head", "session_step_logits_scale"}));
    GRANITE_CHECK(at("session_step_set_output_logits", checked_set_output(g, logits)));
    outputs.push_back(logits);
    for (auto [k, v] : fresh) {
        GRANITE_CHECK(at("session_step_set_output_k", checked_set_output(g, k)));
        GRANITE_CHECK(at("session_step_set_output_v", checked_set_output(g, v)));
        outputs.push_back(k);
        outputs.push_back(v);
    }
    GRANITE_CHECK(mark_graph_input(g, embed, "session_step_mark_input_embed"));
    GRANITE_CHECK(mark_graph_input(g, position, "session_step_mark_input_position"));
    for (auto [kh, vh] : hist) {
        GRANITE_CHECK(mark_graph_input(g, kh, "session_step_mark_input_k_hist"));
        GRANITE_CHECK(mark_graph_input(g, vh, "session_step_mark_input_v_hist"));
    }
    GRANITE_CHECK(at("session_step_prepare_outputs", allocate_runner_graph(g, outputs)));
    GRANITE_CHECK(at("session_step_upload_embed", upload_f32_input(g, embed, row, "granite_session_step_embed")));
    const std::int32_t at_position = static_cast<std::int32_t>(p);
    GRANITE_CHECK(at("session_step_upload_position", upload_i32_input(g, position, std::span(&at_position, 1), "granite_session_step_position")));
    for (std::uint64_t l = 0; l < c.num_hidden_layers; ++l) {
        GRANITE_CHECK(at("session_step_upload_k_hist", upload_f32_input(g, hist[l].first, std::span(cache.k[l]).first(history), "granite_session_step_k_hist")));
        GRANITE_CHECK(at("session_step_upload_v_hist", upload_f32_input(g, hist[l].second, std::span(cache.v[l]).first(history), "granite_session_step_v_hist")));
    }
    auto logit_values = reserve_logits(c.vocab_size, "granite_step_logits_allocate", "granite step logits allocation failed: ");
    if (!logit_values) return std::unexpected(logit_values.error());
    std::vector<BufferRequest> reads{{logits, logit_values->data(), c.vocab_size}};
    for (std::uint64_t l = 0; l < c.num_hidden_layers; ++l) {
        reads.push_back({fresh[l].first, cache.k[l].data() + history, R});
        reads.push_back({fresh[l].second, cache.v[l].data() + history, R});
    }
    auto computed = build_compute_outputs(g, reads);
    if (!computed) return std::unexpected(GE::graph("session_step_compute", computed.error()));
    session.last_evidence = evidence_of(*computed);
    session.position = p + 1;
    return GraniteStepOutput{std::move(*logit_values), std::nullopt, evidence_of(*computed)};
}

}  // namespace vestral::models::granite_speech
