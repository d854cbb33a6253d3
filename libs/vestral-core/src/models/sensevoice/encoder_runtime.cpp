/*
 * Builds the device side of the encoder from the host weights: opens a runner, finds the prompt
 * table among the loaded pack weights, then fills one arena with the tensors not bound from the
 * pack. Failures collect in a single record, checked before the arena is used and again at the
 * end. The order matters: the runner comes before the arena made on it, and the tensors are
 * declared before the first upload.
 */
#include "models/sensevoice/encoder_runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/first_failure.h"
#include "execution/weight_placement.h"
#include "nn/sanm_placement.h"
#include "ggml_runtime/runner_options.h"
#include "memory_admission/device_lane.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::models::sensevoice {

using namespace ggml_runtime;
using EE = SenseVoiceEncoderError;

namespace {

EE bad_fsmn(const NamedHostTensor& host) { return EE::shape(fmt::format("f16 fsmn kernel '{}' rank {}", host.name, ggml_runtime::format_dims(host.dims))); }

// exp(-ln(10000)·i / (half - 1)) for i < half, worked in double.
std::vector<float> inverse_timescales(std::uint64_t half) {
    std::vector<float> timescales(half);
    for (std::uint64_t i = 0; i < half; ++i) {
        // Falls geometrically from 1 to 1/10000: half = 280 gives 1 at i = 0 and 0.0001 at i =
        // 279. A half of 1 would divide by zero, which the caller rules out by refusing a
        // feature_dim below 4.
        timescales[i] = static_cast<float>(std::exp(-static_cast<double>(i) * std::log(10000.0) / static_cast<double>(half - 1)));
    }
    return timescales;
}

}  // namespace

std::expected<std::unique_ptr<SenseVoiceEncoderRuntime>, SenseVoiceEncoderError> build_sensevoice_encoder_runtime(
    const SenseVoiceHostWeights& weights, const SenseVoiceGeometry& geometry, const RuntimeSource& source, bool accelerated) {
    auto rt = std::make_unique<SenseVoiceEncoderRuntime>();
    rt->geometry = geometry;
    GraphRunnerOptions options = resolved_runner_options(accelerated ? GraphBackendKind::Gpu : GraphBackendKind::Cpu, {});
    rt->flash_attention = execution::sensevoice_runner_lane(options);
    // Encoder and transcription layers run in one graph, so node capacity and arena are both sized
    // from their sum.
    const std::uint64_t layers = weights.encoder_layers.size() + weights.tp_layers.size();
    graph_context_bytes_stored(options, std::max(options.node_capacity, nn::sanm_node_capacity(layers, 30)));
    FirstFailure<EE> run;
    const auto at = [](const char* stage) { return labelled(&EE::graph_build, stage); };
    open_weight_runner(run, rt->runner, rt->loaded, options, &source, &EE::graph_build);
    rt->prompt_embedding = rt->loaded ? rt->loaded->find("embed.prompt.weight") : nullptr;
    if (rt->prompt_embedding == nullptr) run.fail(EE::shape("missing device-bound SenseVoice prompt embedding"));

    const std::uint64_t feature_dim = geometry.feature_dim;
    if (feature_dim < 4 || feature_dim % 2 != 0) run.fail(EE::shape(fmt::format("SenseVoice feature dim {} cannot form sinusoidal pairs", feature_dim)));
    // Sized from the tensor count alone (each layer's arena tensors and six others), no graph lives in it.
    const std::uint64_t arena_bytes = (nn::kSanmArenaTensors * layers + 6) * ggml_tensor_overhead();
    run.put(rt->arena, [&] { return create_static_tensor_arena_context(*rt->runner, arena_bytes); }, at("static_tensor_arena"));
    // Stops before the arena is dereferenced and feature_dim is used as a divisor, since a failed
    // step above may have left either unusable.
    if (!run) return std::move(run).failure();
    // Request prompt ids are checked against this count: 8960 values at width 560 make 16 rows, so
    // ids 0 to 15.
    rt->prompt_rows = weights.prompt_embedding.values.size() / feature_dim;

    WeightPlacement<EE> place(run, *rt->arena, rt->loaded.get(), true, "dropped");
    rt->sanm = nn::place_sanm_encoder(place, weights.encoder_layers, weights.tp_layers,
                                      {&weights.after_norm_weight, &weights.after_norm_bias, &weights.tp_norm_weight, &weights.tp_norm_bias}, bad_fsmn,
                                      &SenseVoiceLayerTensors::tensors);
    rt->ctc_head_weight = place.bind("ctc.head.weight");
    rt->ctc_head_bias = place.declare(weights.ctc_head_bias.name, weights.ctc_head_bias.dims, weights.ctc_head_bias.values, "ctc_head_b");
    rt->inverse_timescales = run.take([&] { return arena_new_tensor_2d_f32(*rt->arena, 1, feature_dim / 2, "sensevoice_positional_inv_timescales"); },
                                      at("positional_inv_timescales_alloc"));

    // The first upload gives the whole arena its storage, so every tensor exists by now.
    place.upload_queued();
    place.upload(rt->inverse_timescales, inverse_timescales(feature_dim / 2), "positional_inv_timescales_upload");
    return std::move(run).result(std::move(rt));
}

}  // namespace vestral::models::sensevoice
