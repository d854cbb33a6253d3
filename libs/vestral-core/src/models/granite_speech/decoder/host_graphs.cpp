#include "models/granite_speech/decoder/session_graphs.h"

#include <fmt/format.h>

#include <exception>
#include <optional>

#include "common/first_failure.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "host_memory/host_state_quote.h"
#include "models/granite_speech/decoder/graph_step.h"
#include "nn/attention.h"
#include "nn/labelled.h"
#include "nn/masks.h"

namespace vestral::models::granite_speech {

using namespace ggml_runtime;
using GE = GraniteDecoderError;

namespace {

// The prefill's or the step's names: the prefix of its labels, the nouns of its two inputs, and
// the words its refusals use. The prefill's rows attend causally under a mask and its new keys and
// values are copied token-major; the step's one row sees every cached position.
struct HostGraphTexts {
    const char *prefix, *rows, *positions, *what, *storage_use;
    bool prefill;
};
constexpr HostGraphTexts kPrefill{"session_prefill", "embeds", "positions", "prefill", "prefill", true};
constexpr HostGraphTexts kStep{"session_step", "embed", "position", "step", "decode step", false};

// The logits vector, reserved fallibly; a failure is recorded under `stage`.
std::expected<std::vector<float>, GE> reserve_logits(std::uint64_t vocab, const std::string& stage, const std::string& prefix) {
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

// Where the new rows go in each layer's cache: after the history, for their length, up to the end.
struct CacheRows {
    std::uint64_t history = 0, written = 0, end = 0;
};

// The cache's layer count and the rows' lengths; errors are built only when they fire.
CacheRows check_cache_shape(FirstFailure<GE>& run, const GraniteHostKvCache& cache, const GraniteDecoderConfig& c, std::uint64_t p, std::uint64_t n,
                            const HostGraphTexts& t) {
    const std::uint64_t layers = c.num_hidden_layers;
    CacheRows at;
    std::uint64_t row = 0;
    run.refuse_if(cache.k.size() != layers || cache.v.size() != layers,
                  [] { return GE::shape("granite admitted host KV layer count does not match decoder"); });
    const auto overflowed = [&](bool failed, const char* length) {
        run.refuse_if(failed, [&] { return GE::shape(fmt::format("granite {} host KV {} overflowed", t.what, length)); });
    };
    overflowed(__builtin_mul_overflow(c.head_dim, c.num_key_value_heads, &row) || __builtin_mul_overflow(row, n, &at.written), "written length");
    overflowed(__builtin_mul_overflow(p, row, &at.history), "history length");
    overflowed(__builtin_add_overflow(at.history, at.written, &at.end), "row end");
    return at;
}

// Every layer's keys and values have room up to `end`.
void check_cache_room(FirstFailure<GE>& run, const GraniteHostKvCache& cache, std::uint64_t end, const HostGraphTexts& t) {
    for (std::uint64_t l = 0; run && l < cache.k.size(); ++l) {
        run.refuse_if(cache.k[l].size() < end || cache.v[l].size() < end,
                      [&] { return GE::shape(fmt::format("granite admitted host KV storage is smaller than {}", t.storage_use)); });
    }
}

// `n` new rows at positions p .. p + n - 1 over the p positions the cache holds: they attend to the
// history and causally to each other; the last row's logits come back and the new keys and values
// are read straight into the cache at row p.
std::expected<GraniteStepOutput, GE> run_host_graph(GgmlGraphRunner& runner, const GraniteDecoderHandles& handles, const GraniteDecoderConfig& c,
                                                    std::span<const float> rows, std::uint64_t p, std::uint64_t n, GraniteHostKvCache& cache,
                                                    const HostGraphTexts& t) {
    FirstFailure<GE> run;
    // The step checks the cache before its graph, the prefill its shape after the uploads and its
    // room after the logits reservation.
    CacheRows at;
    if (!t.prefill) {
        at = check_cache_shape(run, cache, c, p, n, t);
        check_cache_room(run, cache, at.end, t);
    }
    std::optional<RunnerGraph> started;
    if (!run.put(started, [&] { return start_graph(runner); }, &GE::shape)) return std::move(run).failure();
    RunnerGraph& g = *started;
    nn::GraphBuilder b(g);
    GraniteLabels L(t.prefix);  // they live until the graph is built and checked
    ggml_tensor* embeds = granite_input(b, L, GGML_TYPE_F32, {c.hidden_size, n}, t.rows, "input_alloc");
    ggml_tensor* positions = granite_input(b, L, GGML_TYPE_I32, {n}, t.positions, fmt::format("{}_alloc", t.positions));
    ggml_tensor* mask = t.prefill ? granite_input(b, L, GGML_TYPE_F32, {n, n}, "mask", "mask_alloc") : nullptr;
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> hist;
    // Each layer's K history, then its V history: sequenced, as arguments are not.
    for (std::uint64_t l = 0; !t.prefill && l < c.num_hidden_layers; ++l) {
        ggml_tensor* k = granite_input(b, L, GGML_TYPE_F32, {c.head_dim, c.num_key_value_heads, p}, "k_hist", "k_hist_alloc");
        hist.emplace_back(k, granite_input(b, L, GGML_TYPE_F32, {c.head_dim, c.num_key_value_heads, p}, "v_hist", "v_hist_alloc"));
    }
    ggml_tensor* x = b.scale(embeds, c.embedding_multiplier, L("embed_scale"));
    const RopeParams rope = granite_rope_params(b, c, p + n, L("rope_params"));
    const nn::KeyValueAttentionLabels attention{L("scores"), L("softmax"), L("v_transpose"), L("v_cont"), L("attended")};
    // Axes 1 and 2 swapped, contiguous: the new [head_dim, n, kv_heads] rows as the [head_dim, kv_heads, n]
    // rows the cache keeps ("token"), or the cached history as [head_dim, p, kv_heads] heads ("history").
    const auto swapped = [&](ggml_tensor* x, const char* kv, const char* as) {
        return b.cont(b.permute(x, 0, 2, 1, 3, L(fmt::format("{}_{}_permute", kv, as))), L(fmt::format("{}_{}_contiguous", kv, as)));
    };
    std::vector<nn::LlmKvPair> fresh;
    for (std::uint64_t l = 0; l < c.num_hidden_layers; ++l) {
        const GraniteLayerWeights& w = granite_layer_weights(handles, l);
        const GraniteQkv qkv = granite_attention_input(b, x, positions, w, c, n, rope);
        fresh.push_back(t.prefill ? nn::LlmKvPair{swapped(qkv.k, "k", "token"), swapped(qkv.v, "v", "token")} : qkv.new_kv);
        ggml_tensor* keys = t.prefill ? qkv.k : b.concat(swapped(hist[l].first, "k", "history"), qkv.k, 1, L("k_concat"));
        ggml_tensor* values = t.prefill ? qkv.v : b.concat(swapped(hist[l].second, "v", "history"), qkv.v, 1, L("v_concat"));
        ggml_tensor* attended = nn::key_value_attention(b, qkv.q, keys, values, mask, c.attention_multiplier, attention);
        x = granite_attention_output_mlp(b, x, attended, w, c, n);
    }
    ggml_tensor* logits = granite_logits(b, x, handles, c, n, {"lm_head_reshape", t.prefill ? L("last_hidden") : nullptr, "lm_head", L("logits_scale")});
    std::vector<ggml_tensor*> outputs{logits};
    for (auto [k, v] : fresh) outputs.insert(outputs.end(), {k, v});
    // The logits, then each layer's new keys and values.
    for (std::size_t i = 0; i < outputs.size(); ++i) b.set_output(outputs[i], L(i == 0 ? "set_output_logits" : i % 2 == 1 ? "set_output_k" : "set_output_v"));
    b.check(L("prepare_outputs"), [&](RunnerGraph& graph) { return allocate_runner_graph(graph, outputs); });
    run.take(b.status(), GE::built);
    const auto counting = counting_i32(n, static_cast<std::int32_t>(p));
    run.then([&] { return upload_f32_input(g, embeds, rows, L(t.rows, "granite_")); }, GE::at(L(fmt::format("upload_{}", t.rows))));
    run.then([&] { return upload_i32_input(g, positions, counting, L(t.positions, "granite_")); }, GE::at(L(fmt::format("upload_{}", t.positions))));
    if (t.prefill) {
        const nn::SharedMask triangle = run.then([&] { return nn::build_causal_attention_mask(n, L("mask", "granite_")); }, GE::built);
        run.then([&] { return upload_f32_input(g, mask, nn::f32_mask(*triangle), L("mask", "granite_")); }, GE::at(L("upload_mask")));
    }
    for (std::uint64_t l = 0; run && l < hist.size(); ++l) {
        const auto k = std::span(cache.k[l]).first(at.history), v = std::span(cache.v[l]).first(at.history);
        run.then([&] { return upload_f32_input(g, hist[l].first, k, L("k_hist", "granite_")); }, GE::at(L("upload_k_hist")));
        run.then([&] { return upload_f32_input(g, hist[l].second, v, L("v_hist", "granite_")); }, GE::at(L("upload_v_hist")));
    }
    if (t.prefill) at = check_cache_shape(run, cache, c, p, n, t);
    std::vector<float> logit_values = run.then([&] {
        return reserve_logits(c.vocab_size, fmt::format("granite_{}_logits_allocate", t.what), fmt::format("granite {} logits allocation failed: ", t.what));
    });
    if (t.prefill) check_cache_room(run, cache, at.end, t);
    std::vector<BufferRequest> reads{{logits, logit_values.data(), c.vocab_size}};
    for (std::uint64_t l = 0; run && l < c.num_hidden_layers; ++l) {
        reads.push_back({fresh[l].key, cache.k[l].data() + at.history, at.written});
        reads.push_back({fresh[l].value, cache.v[l].data() + at.history, at.written});
    }
    const BuildOutputsResult computed = run.then([&] { return build_compute_outputs(g, reads); }, GE::at(L("compute")));
    return std::move(run).result([&] { return GraniteStepOutput{std::move(logit_values), std::nullopt, evidence_of(computed)}; });
}

}  // namespace

std::expected<GraniteStepOutput, GE> granite_session_prefill(GraniteDecodeSession& s, std::span<const float> embeddings, std::uint64_t n,
                                                           GraniteHostKvCache& host_kv) {
    return run_host_graph(*s.runner, s.handles, s.config, embeddings, 0, n, host_kv, kPrefill);
}

std::expected<GraniteStepOutput, GE> run_granite_host_kv_decode_step(GraniteDecodeSession& s, std::span<const float> row) {
    if (!s.host_kv) return std::unexpected(GE::shape("granite CPU decode path has no admitted host KV owner"));
    return run_host_graph(*s.runner, s.handles, s.config, row, s.position, 1, s.host_kv->state, kStep);
}

}  // namespace vestral::models::granite_speech
