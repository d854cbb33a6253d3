#include "models/granite_speech/decoder/host_graphs.h"

#include <exception>
#include <optional>

#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "host_memory/host_state_quote.h"
#include "models/granite_speech/decoder/graph_step.h"
#include "nn/attention.h"

namespace vestral::models::granite_speech {

using namespace ggml_runtime;
using GE = GraniteDecoderError;

namespace {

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
    nn::GraphBuilder b(g);
    ggml_tensor* embeds = b.new_tensor(GGML_TYPE_F32, {c.hidden_size, n}, "granite_session_prefill_embeds", "session_prefill_input_alloc");
    ggml_tensor* positions = b.new_tensor(GGML_TYPE_I32, {n}, "granite_session_prefill_positions", "session_prefill_positions_alloc");
    ggml_tensor* mask = b.new_tensor(GGML_TYPE_F32, {n, n}, "granite_session_prefill_mask", "session_prefill_mask_alloc");
    ggml_tensor* x = b.scale(embeds, c.embedding_multiplier, "session_prefill_embed_scale");
    const RopeParams rope = granite_rope_params(b, c, n, "session_prefill_rope_params");
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> kv;
    kv.reserve(c.num_hidden_layers);
    for (std::uint64_t l = 0; l < c.num_hidden_layers; ++l) {
        const GraniteLayerWeights& w = granite_layer_weights(handles, l);
        const GraniteQkv qkv = granite_attention_input(b, x, positions, w, c, n, rope);
        ggml_tensor* kt = b.cont(b.permute(qkv.k, 0, 2, 1, 3, "session_prefill_k_token_permute"), "session_prefill_k_token_contiguous");
        ggml_tensor* vt = b.cont(b.permute(qkv.v, 0, 2, 1, 3, "session_prefill_v_token_permute"), "session_prefill_v_token_contiguous");
        kv.emplace_back(kt, vt);
        ggml_tensor* attended = nn::key_value_attention(b, qkv.q, qkv.k, qkv.v, mask, c.attention_multiplier,
                                                        {"session_prefill_scores", "session_prefill_softmax", "session_prefill_v_transpose",
                                                         "session_prefill_v_cont", "session_prefill_attended"});
        x = granite_attention_output_mlp(b, x, attended, w, c, n, false);
    }
    ggml_tensor* logits = granite_logits(b, x, handles, c, n, {"lm_head_reshape", "session_prefill_last_hidden", "lm_head", "session_prefill_logits_scale"});
    b.set_output(logits, "session_prefill_set_output_logits");
    std::vector<ggml_tensor*> outputs{logits};
    for (auto [k, v] : kv) {
        b.set_output(k, "session_prefill_set_output_k");
        b.set_output(v, "session_prefill_set_output_v");
        outputs.push_back(k);
        outputs.push_back(v);
    }
    b.set_input({embeds}, "session_prefill_mark_input_embeds");
    b.set_input({positions}, "session_prefill_mark_input_positions");
    b.set_input({mask}, "session_prefill_mark_input_mask");
    b.check("session_prefill_prepare_outputs", [&](RunnerGraph& graph) { return allocate_runner_graph(graph, outputs); });
    FirstFailure<GE> run;
    run.take(b.status(), built);
    run.then([&] { return upload_f32_input(g, embeds, embeddings, "granite_session_prefill_embeds"); }, at("session_prefill_upload_embeds"));
    run.then([&] { return upload_i32_input(g, positions, counting_i32(n), "granite_session_prefill_positions"); }, at("session_prefill_upload_positions"));
    run.then([&] { return upload_f32_input(g, mask, granite_causal_mask(n), "granite_session_prefill_mask"); }, at("session_prefill_upload_mask"));
    run.require(host_kv.k.size() == c.num_hidden_layers && host_kv.v.size() == c.num_hidden_layers,
                GE::shape("granite admitted host KV layer count does not match decoder"));
    std::uint64_t written = 0;
    run.require(!__builtin_mul_overflow(c.head_dim, c.num_key_value_heads, &written) && !__builtin_mul_overflow(written, n, &written),
                GE::shape("granite prefill host KV written length overflowed"));
    std::vector<float> logit_values =
        run.then([&] { return reserve_logits(c.vocab_size, "granite_prefill_logits_allocate", "granite prefill logits allocation failed: "); });
    std::vector<BufferRequest> reads{{logits, logit_values.data(), c.vocab_size}};
    // The layer count matched once nothing has failed.
    for (std::uint64_t l = 0; run && l < c.num_hidden_layers; ++l) {
        run.refuse_if(host_kv.k[l].size() < written || host_kv.v[l].size() < written,
                      [] { return GE::shape("granite admitted host KV storage is smaller than prefill"); });
        reads.push_back({kv[l].first, host_kv.k[l].data(), written});
        reads.push_back({kv[l].second, host_kv.v[l].data(), written});
    }
    const BuildOutputsResult computed = run.then([&] { return build_compute_outputs(g, reads); }, at("session_prefill_compute"));
    return std::move(run).result([&] { return GraniteStepOutput{std::move(logit_values), std::nullopt, evidence_of(computed)}; });
}

std::expected<GraniteStepOutput, GE> run_granite_host_kv_decode_step(GraniteDecodeSession& session, std::span<const float> row) {
    const GraniteDecoderConfig& c = session.config;
    if (!session.host_kv) return std::unexpected(GE::shape("granite CPU decode path has no admitted host KV owner"));
    GraniteHostKvCache& cache = session.host_kv->state;
    const std::uint64_t p = session.position, R = c.head_dim * c.num_key_value_heads;
    std::uint64_t history = 0, row_end = 0;
    // The cache's shape, then the graph; errors are built only when they fire, once per token.
    FirstFailure<GE> run;
    run.refuse_if(cache.k.size() != c.num_hidden_layers || cache.v.size() != c.num_hidden_layers,
                  [] { return GE::shape("granite admitted host KV layer count does not match decoder"); });
    run.refuse_if(__builtin_mul_overflow(p, R, &history), [] { return GE::shape("granite step host KV history length overflowed"); });
    run.refuse_if(__builtin_add_overflow(history, R, &row_end), [] { return GE::shape("granite step host KV row end overflowed"); });
    for (std::uint64_t l = 0; run && l < c.num_hidden_layers; ++l) {
        run.refuse_if(cache.k[l].size() < row_end || cache.v[l].size() < row_end,
                      [] { return GE::shape("granite admitted host KV storage is smaller than decode step"); });
    }
    std::optional<RunnerGraph> started;
    if (!run.put(started, [&] { return start_graph(*session.runner); }, &GE::shape)) return std::move(run).failure();
    RunnerGraph& g = *started;
    nn::GraphBuilder b(g);
    ggml_tensor* embed = b.new_tensor(GGML_TYPE_F32, {c.hidden_size, 1}, "granite_session_step_embed", "session_step_input_alloc");
    ggml_tensor* position = b.new_tensor(GGML_TYPE_I32, {1}, "granite_session_step_position", "session_step_position_alloc");
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> hist;
    for (std::uint64_t l = 0; l < c.num_hidden_layers; ++l) {
        ggml_tensor* kh = b.new_tensor(GGML_TYPE_F32, {c.head_dim, c.num_key_value_heads, p}, "granite_session_step_k_hist", "session_step_k_hist_alloc");
        ggml_tensor* vh = b.new_tensor(GGML_TYPE_F32, {c.head_dim, c.num_key_value_heads, p}, "granite_session_step_v_hist", "session_step_v_hist_alloc");
        hist.emplace_back(kh, vh);
    }
    ggml_tensor* x = b.scale(embed, c.embedding_multiplier, "session_step_embed_scale");
    const RopeParams rope = granite_rope_params(b, c, p + 1, "session_step_rope_params");
    std::vector<ggml_tensor*> outputs;
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> fresh;
    for (std::uint64_t l = 0; l < c.num_hidden_layers; ++l) {
        const GraniteLayerWeights& w = granite_layer_weights(session.handles, l);
        const GraniteQkv qkv = granite_attention_input(b, x, position, w, c, 1, rope);
        fresh.emplace_back(qkv.k, qkv.v);
        ggml_tensor* kc = b.cont(b.permute(hist[l].first, 0, 2, 1, 3, "session_step_k_history_permute"), "session_step_k_history_contiguous");
        ggml_tensor* vc = b.cont(b.permute(hist[l].second, 0, 2, 1, 3, "session_step_v_history_permute"), "session_step_v_history_contiguous");
        ggml_tensor* ka = b.concat(kc, qkv.k, 1, "session_step_k_concat");
        ggml_tensor* va = b.concat(vc, qkv.v, 1, "session_step_v_concat");
        ggml_tensor* attended = nn::key_value_attention(b, qkv.q, ka, va, nullptr, c.attention_multiplier,
                                                        {"session_step_scores", "session_step_softmax", "session_step_v_transpose", "session_step_v_cont",
                                                         "session_step_attended"});
        x = granite_attention_output_mlp(b, x, attended, w, c, 1, false);
    }
    ggml_tensor* logits = granite_logits(b, x, session.handles, c, 1, {"lm_head_reshape", nullptr, "lm_head", "session_step_logits_scale"});
    b.set_output(logits, "session_step_set_output_logits");
    outputs.push_back(logits);
    for (auto [k, v] : fresh) {
        b.set_output(k, "session_step_set_output_k");
        b.set_output(v, "session_step_set_output_v");
        outputs.push_back(k);
        outputs.push_back(v);
    }
    b.set_input({embed}, "session_step_mark_input_embed");
    b.set_input({position}, "session_step_mark_input_position");
    for (auto [kh, vh] : hist) {
        b.set_input({kh}, "session_step_mark_input_k_hist");
        b.set_input({vh}, "session_step_mark_input_v_hist");
    }
    b.check("session_step_prepare_outputs", [&](RunnerGraph& graph) { return allocate_runner_graph(graph, outputs); });
    run.take(b.status(), built);
    const std::int32_t at_position = static_cast<std::int32_t>(p);
    run.then([&] { return upload_f32_input(g, embed, row, "granite_session_step_embed"); }, at("session_step_upload_embed"));
    run.then([&] { return upload_i32_input(g, position, std::span(&at_position, 1), "granite_session_step_position"); }, at("session_step_upload_position"));
    for (std::uint64_t l = 0; run && l < c.num_hidden_layers; ++l) {
        run.then([&] { return upload_f32_input(g, hist[l].first, std::span(cache.k[l]).first(history), "granite_session_step_k_hist"); },
                 at("session_step_upload_k_hist"));
        run.then([&] { return upload_f32_input(g, hist[l].second, std::span(cache.v[l]).first(history), "granite_session_step_v_hist"); },
                 at("session_step_upload_v_hist"));
    }
    std::vector<float> logit_values =
        run.then([&] { return reserve_logits(c.vocab_size, "granite_step_logits_allocate", "granite step logits allocation failed: "); });
    std::vector<BufferRequest> reads{{logits, logit_values.data(), c.vocab_size}};
    for (std::uint64_t l = 0; l < c.num_hidden_layers; ++l) {
        reads.push_back({fresh[l].first, cache.k[l].data() + history, R});
        reads.push_back({fresh[l].second, cache.v[l].data() + history, R});
    }
    const BuildOutputsResult computed = run.then([&] { return build_compute_outputs(g, reads); }, at("session_step_compute"));
    if (!run) return std::move(run).failure();
    session.last_evidence = evidence_of(computed);
    session.position = p + 1;
    return GraniteStepOutput{std::move(logit_values), std::nullopt, evidence_of(computed)};
}

}  // namespace vestral::models::granite_speech
