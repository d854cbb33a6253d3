/*
 * Prepares what every encoder run reuses: a graph runner, the bound weight handles and the inverse
 * timescales of the relative positions. The build opens the weights and runner first, because both
 * the binding and the arena depend on them, then creates and fills the timescale tensor. Errors
 * collect in one FirstFailure and come back in place of the runtime. The handles are plain
 * pointers that own nothing, so the runtime holds the loaded weight set beside them.
 */
#include "models/firered_aed/encoder/encoder_runtime.h"

#include "common/first_failure.h"
#include "execution/weight_placement.h"
#include "models/firered_aed/runtime/runner_options.h"
#include "nn/sinusoid.h"

namespace vestral::models::firered_aed {

using namespace ggml_runtime;

// Binding pairs these names with the fields of FireRedConformerLayerWeights by position. The array
// type fixes the length but not the order, so a new or moved field needs the same change here; a
// swap would bind the wrong tensor without a compile error.
const std::array<const char*, kFireRedConformerLayerHandles> kFireRedConformerLayerSuffixes = {
    "ffn1.norm.weight", "ffn1.norm.bias", "ffn1.up.weight",   "ffn1.up.bias",     "ffn1.down.weight", "ffn1.down.bias",  "attn.norm_q.weight",
    "attn.norm_q.bias", "attn.norm_k.weight", "attn.norm_k.bias", "attn.norm_v.weight", "attn.norm_v.bias", "attn.q.weight", "attn.k.weight",
    "attn.v.weight",    "attn.out.weight",  "attn.pos.weight",  "attn.pos_bias_u",  "attn.pos_bias_v",  "conv.norm.weight", "conv.norm.bias",
    "conv.pw1.weight",  "conv.dw.weight",   "conv.ln.weight",   "conv.ln.bias",     "conv.pw2.weight",  "ffn2.norm.weight", "ffn2.norm.bias",
    "ffn2.up.weight",   "ffn2.up.bias",     "ffn2.down.weight", "ffn2.down.bias",   "out_norm.weight",  "out_norm.bias"};

namespace {

// By name from the loaded weight set; the first absent name is the error.
std::expected<FireRedConformerEncoderWeights, FireRedAedEncoderError> bind_firered_conformer_encoder_weights(const LoadedWeightSet& loaded,
                                                                                                          std::uint64_t n_layers) {
    FireRedConformerEncoderWeights w{};
    FirstFailure<FireRedAedEncoderError> run;
    w.layers = bind_loaded_layers<FireRedConformerLayerWeights>(run, &loaded, "enc.blk", n_layers, kFireRedConformerLayerSuffixes, missing_encoder_tensor);
    // Each slot points into the local w, so the loop has to fill them before w is moved into the
    // result.
    const std::pair<ggml_tensor**, const char*> top[] = {{&w.conv1_weight, "enc.subsample.conv1.weight"}, {&w.conv1_bias, "enc.subsample.conv1.bias"},
                                                         {&w.conv2_weight, "enc.subsample.conv2.weight"}, {&w.conv2_bias, "enc.subsample.conv2.bias"},
                                                         {&w.out_weight, "enc.subsample.out.weight"},     {&w.out_bias, "enc.subsample.out.bias"}};
    for (auto [slot, name] : top) *slot = bind_loaded(run, &loaded, name, missing_encoder_tensor);
    return std::move(run).result(std::move(w));
}

}  // namespace

std::expected<std::unique_ptr<FireRedConformerEncoderRuntime>, FireRedAedEncoderError> build_firered_conformer_encoder_runtime(
    const RuntimeSource& source, const FireRedConfig& config, const GraphRunnerOptions& options) {
    using E = FireRedAedEncoderError;
    auto rt = std::make_unique<FireRedConformerEncoderRuntime>();
    rt->config = config;
    FirstFailure<E> run;
    // Goes first: the steps after it dereference rt->loaded and rt->runner, which this call fills.
    open_weight_runner(run, rt->runner, rt->loaded, options, &source, &E::graph_build);
    rt->weights = run.take([&] { return bind_firered_conformer_encoder_weights(*rt->loaded, config.encoder_n_layers); });

    // The context is sized for a single tensor, so a second one would need a larger count.
    run.put(rt->arena, [&] { return create_static_tensor_arena_context(*rt->runner, graph_context_bytes(1)); }, labelled(&E::graph_build, "relative_position_arena"));
    const std::uint64_t n = config.d_model / 2;
    // A d_model of 0 or 1 halves to zero, and is refused here before a tensor with an empty
    // dimension is requested. A d_model of 512 gives 256 timescales.
    if (n == 0) run.fail(E::graph_build("relative_position_inverse_timescales", graph_error::unsupported("tensor shape dimensions must be positive")));
    constexpr const char* kLabel = "firered_relative_position_inverse_timescales";
    rt->inverse_timescales = run.take([&] { return arena_new_tensor_2d_f32(*rt->arena, 1, n, kLabel); }, labelled(&E::graph_build, "relative_position_inverse_timescales"));
    const std::vector<float> values = nn::sinusoid_inverse_frequencies(config.d_model);
    // Uploaded once at build time; a run then supplies just its positions and reads this tensor in
    // place.
    run.take([&] { return upload_static_f32(*rt->arena, rt->inverse_timescales, values, kLabel); }, labelled(&E::graph_build, "upload_relative_position_inverse_timescales"));
    return std::move(run).result(std::move(rt));
}

// Differs from the overload above solely in deriving the runner options from the placement.
std::expected<std::unique_ptr<FireRedConformerEncoderRuntime>, FireRedAedEncoderError> build_firered_conformer_encoder_runtime(
    const RuntimeSource& source, const FireRedConfig& config, GraphBackendKind placement) {
    return build_firered_conformer_encoder_runtime(source, config, firered_runner_options_b(placement));
}

}  // namespace vestral::models::firered_aed
