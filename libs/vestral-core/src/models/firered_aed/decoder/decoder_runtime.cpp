/*
 * Builds the decoder's long-lived state and fills its cross-attention cache for each request. The
 * build checks the self-KV length, opens the runner with the loaded weights, binds the tensors by
 * name and allocates the self-KV. populate_firered_aed_cross_kv then projects the encoder rows
 * into per-layer key and value planes, and has to succeed before a request's first decode step.
 * decoded_prefix and cross_rows are the state shared with the steps: the first counts valid
 * self-KV rows, the second valid cross rows.
 */
#include "models/firered_aed/decoder/decoder_runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/first_failure.h"
#include "execution/weight_placement.h"
#include "models/firered_aed/runtime/runner_options.h"
#include "nn/decoder.h"
#include "nn/graph_run.h"

namespace vestral::models::firered_aed {

using namespace ggml_runtime;
using DE = FireRedAedDecoderError;

namespace {

// The key projections of self and cross attention have a weight but no bias entry here, and their
// users pass a null bias to match.
constexpr std::array<const char*, 24> kLayerSuffixes = {
    "self_attn.norm.weight",  "self_attn.norm.bias",  "self_attn.q.weight",  "self_attn.q.bias",     "self_attn.k.weight",   "self_attn.v.weight",
    "self_attn.v.bias",       "self_attn.out.weight", "self_attn.out.bias",  "cross_attn.norm.weight", "cross_attn.norm.bias", "cross_attn.q.weight",
    "cross_attn.q.bias",      "cross_attn.k.weight",  "cross_attn.v.weight", "cross_attn.v.bias",     "cross_attn.out.weight", "cross_attn.out.bias",
    "ffn.norm.weight",        "ffn.norm.bias",        "ffn.up.weight",       "ffn.up.bias",           "ffn.down.weight",     "ffn.down.bias"};

constexpr nn::ResidentKvLabels kSelfLabels{"static_tensor_arena", {"firered_dec_self_k", "self_k_alloc"}, {"firered_dec_self_v", "self_v_alloc"},
                                           "static_tensor_arena", {"firered_dec_self_k", "self_k_zero_fill"}, {"firered_dec_self_v", "self_v_zero_fill"}};
constexpr nn::ResidentCrossLabels kCrossLabels{"static_tensor_arena", {"firered_dec_cross_k", "cross_k_alloc"}, {"firered_dec_cross_v", "cross_v_alloc"},
                                               "static_tensor_arena"};
constexpr nn::CrossPlaneWriteLabels kCrossKeyWrite{"cross_cache_k", "cross_cache_k_view", "cross_cache_k_write", "cross_cache_k_root"};
constexpr nn::CrossPlaneWriteLabels kCrossValueWrite{"cross_cache_v", "cross_cache_v_view", "cross_cache_v_write", "cross_cache_v_root"};

// Every block's tensors before the shared ones; the first absent name is the error.
std::expected<FireRedAedDecoderWeights, FireRedAedDecoderError> bind_firered_aed_decoder_weights(const LoadedWeightSet& loaded,
                                                                                              std::uint64_t decoder_n_layers) {
    FireRedAedDecoderWeights w{};
    FirstFailure<DE> run;
    w.layers = bind_loaded_layers<FireRedAedDecoderLayerWeights>(run, &loaded, "dec.blk", decoder_n_layers, kLayerSuffixes, missing_decoder_tensor);
    // Pairs addresses inside w with tensor names, so w must stay in place until the loop has
    // filled them.
    const std::pair<ggml_tensor**, const char*> shared[] = {{&w.tok_emb, "dec.tok_emb.weight"},
                                                            {&w.pos_enc, "dec.pos_enc.pe"},
                                                            {&w.out_norm_weight, "dec.out_norm.weight"},
                                                            {&w.out_norm_bias, "dec.out_norm.bias"},
                                                            {&w.out_proj, "dec.out_proj.weight"}};
    // A missing tensor does not end the loop, but the recorded failure makes the result an error,
    // so a half-bound w never reaches the caller.
    for (auto [slot, name] : shared) *slot = bind_loaded(run, &loaded, name, missing_decoder_tensor);
    return std::move(run).result(std::move(w));
}

}  // namespace

std::expected<std::unique_ptr<FireRedAedDecoderRuntime>, FireRedAedDecoderError> build_firered_aed_decoder_runtime(
    const RuntimeSource& source, const FireRedConfig& config, std::uint64_t self_positions, const GraphRunnerOptions& options) {
    // The position table has decoder_pe_len rows, and a step looks up one row per token. Capping
    // the capacity here, with the steps refusing longer histories, keeps each lookup inside the
    // table: a capacity of 448 uses rows 0 to 447.
    if (self_positions == 0 || self_positions > config.decoder_pe_len) {
        return std::unexpected(invalid_decoder_input(fmt::format("self-KV positions {} must be within 1..{}", self_positions, config.decoder_pe_len)));
    }
    auto rt = std::make_unique<FireRedAedDecoderRuntime>();
    rt->config = config;
    rt->self_positions = self_positions;
    FirstFailure<DE> run;
    open_weight_runner(run, rt->runner, rt->loaded, options, &source, &DE::graph_build);
    // Dereferences rt->loaded, which the line before has to have set, so binding depends on the
    // runner having opened.
    rt->weights = run.take([&] { return bind_firered_aed_decoder_weights(*rt->loaded, config.decoder_n_layers); });

    // Sized once for the whole life of the runtime, in F16, which takes half the memory of F32.
    // The cross cache is not allocated here, because its length depends on the encoder output of a
    // request.
    run.put(rt->self_kv, [&] {
        return nn::build_resident_kv_cache(*rt->runner, config.decoder_n_layers, config.head_dim, self_positions, config.n_heads, 1, "firered_aed_decoder_self_kv",
                                           KvElementType::F16, KvElementType::F16, kSelfLabels);
    }, decoder_step_failed);
    return std::move(run).result(std::move(rt));
}

std::expected<std::unique_ptr<FireRedAedDecoderRuntime>, FireRedAedDecoderError> build_firered_aed_decoder_runtime(
    const RuntimeSource& source, const FireRedConfig& config, std::uint64_t self_positions, GraphBackendKind placement) {
    // Only the runner options are derived here; all checks happen in the overload above.
    return build_firered_aed_decoder_runtime(source, config, self_positions, firered_runner_options_a(placement));
}

namespace {

// The rows checked, the cache emptied and its planes grown to hold them: the layers to write, or the
// first refusal.
std::expected<std::size_t, FireRedAedDecoderError> ready_cross_planes(FireRedAedDecoderRuntime& rt, std::span<const float> rows, std::uint64_t frames) {
    FirstFailure<DE> run;
    run.refuse_if(frames == 0, [] { return invalid_decoder_input("encoder rows are empty"); });
    std::uint64_t count = 0;
    // The product is checked for overflow before it is compared, since a wrapped count could match
    // a short span. For 100 frames of width 1280 the span must hold 128000 floats.
    run.refuse_if(__builtin_mul_overflow(frames, rt.config.d_model, &count), [] { return DE::overflow(); });
    run.refuse_if(rows.size() != count, [&] { return invalid_decoder_input(fmt::format("encoder rows length mismatch: got {}, expected {}", rows.size(), count)); });
    // State changes only once the rows are accepted, so refused input leaves the earlier request's
    // cache and counts as they were.
    if (run) {
        rt.decoded_prefix = 0;
        // Set to 0 before anything is reallocated or written, so a failure from here on does not
        // leave a count that vouches for old rows.
        rt.cross_rows = 0;
        // The planes only grow. After a request of 100 frames, one of 80 reuses them and just
        // fills fewer rows; one of 120 replaces them.
        if (frames > rt.cross.rows()) {
            run.take([&] { return rt.cross.replace(*rt.runner, rt.config.decoder_n_layers, rt.config.d_model, frames, 1, kCrossLabels); }, decoder_step_failed);
        }
    }
    // Taken after the replacement, because the cache has no usable layer count before its first
    // allocation.
    const std::size_t layers = std::min(rt.weights.layers.size(), rt.cross.size());
    run.refuse_if(layers == 0, [] { return invalid_decoder_input("decoder must have at least one layer"); });
    if (!run) return std::unexpected(std::move(run).status().error());
    return layers;
}

}  // namespace

std::expected<void, FireRedAedDecoderError> populate_firered_aed_cross_kv(FireRedAedDecoderRuntime& rt, std::span<const float> rows, std::uint64_t frames) {
    const std::uint64_t d = rt.config.d_model;
    auto ready = ready_cross_planes(rt, rows, frames);
    if (!ready) return std::unexpected(std::move(ready.error()));
    const std::size_t layers = *ready;
    // One graph writes the planes of all layers from a single upload of the encoder rows, so the
    // decode steps only read them.
    auto computed = nn::compute_graph_once(*rt.runner, [&](nn::GraphBuilder& b) {
        ggml_tensor* input = nn::declare_input(b, GGML_TYPE_F32, {d, frames}, "firered_dec_encoder_rows", "encoder_rows_alloc", "encoder_rows_input");
        ggml_tensor* last = nullptr;
        for (std::size_t l = 0; l < layers; ++l) {
            const FireRedAedDecoderLayerWeights& w = rt.weights.layers[l];
            nn::write_cross_plane(b, input, w.cross_attn_k_weight, nullptr, rt.cross[l].key, d, frames, 0, kCrossKeyWrite);
            // The value projection has a bias, unlike the key above. The loop runs at least once,
            // as zero layers were refused earlier, so last is assigned before it is named as the
            // output.
            last = nn::write_cross_plane(b, input, w.cross_attn_v_weight, w.cross_attn_v_bias, rt.cross[l].value, d, frames, 0, kCrossValueWrite);
        }
        return nn::GraphOnce{.outputs = {last}, .uploads = {{input, rows, "firered_dec_encoder_rows", "encoder_rows_upload"}},
                             .result_label = "cross_cache_set_output", .prepare_label = "cross_cache_prepare_outputs"};
    });
    if (!computed) return std::unexpected(nn::stage_error<DE>(computed.error()));
    // Published only after the computation succeeded. The steps use this count to size cross
    // attention, and a change in it makes the reusable step graph be rebuilt.
    rt.cross_rows = frames;
    return {};
}

}  // namespace vestral::models::firered_aed
