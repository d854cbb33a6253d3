/*
 * Computes the cross-attention keys and values of a decoder layer from the encoder output and
 * keeps them in host memory as f16. A request for a layer first looks in the caller's cache; on a
 * miss it runs two small linear graphs, one for keys and one for values, checks their sizes,
 * converts them and stores the pair. Each projection sets up its own runner and weight arena and
 * hands back plain floats, so nothing but the cache outlives the call.
 */
#include "models/whisper/decoder/host_cross_cache.h"

#include <fmt/format.h>

#include "common/first_failure.h"
#include "common/half_float.h"
#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "models/whisper/decoder/decoder_weight_arena.h"
#include "models/whisper/runtime/graph_op_errors.h"

namespace vestral::models::whisper {

using namespace ggml_runtime;

namespace {


// The result is shared and read-only, so copying a HostCrossAttentionLayer copies pointers, not
// the values.
std::shared_ptr<const std::vector<std::uint16_t>> to_halves(const std::vector<float>& values) {
    auto out = std::make_shared<std::vector<std::uint16_t>>(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) (*out)[i] = float_to_half(values[i]);
    return out;
}

}  // namespace

std::expected<std::vector<float>, WhisperDecoderGraphError> project_cross_attention_cache(
    const DecoderTensorSource& source, std::span<const float> encoder_hidden, std::uint64_t frames, const HostLinear& linear,
    std::string_view label, const GraphRunnerOptions& options) {
    auto runner = init_graph_runner_backend(options);
    if (!runner) {
        return decoder_execution_failed(fmt::format("could not initialize ggml cpu graph runner for {}: {}", label, runner.error().to_string()),
                                        runner.error());
    }
    std::uint64_t input_count = 0, output_count = 0;
    if (__builtin_mul_overflow(linear.input, frames, &input_count)) {
        return decoder_input_invalid(fmt::format("{} input shape overflows usize", label));
    }
    // `encoder_hidden` is a flat array of `frames` rows: for width 512 and 1500 frames it must
    // hold 768,000 values.
    if (encoder_hidden.size() != input_count) {
        return decoder_input_invalid(fmt::format("{} input has {} elements but expected {} for [{}, {}]", label, encoder_hidden.size(),
                                                 input_count, linear.input, frames));
    }
    // Two tensor slots are enough: the weight and the optional bias.
    auto arena = create_static_tensor_arena_context(*runner, graph_context_bytes(2));
    if (!arena) return decoder_op_failed("static_tensor_arena(linear_cache)", arena.error());
    DecoderArenaTimings timings;
    auto loaded = load_whisper_decoder_linear(*arena, source, linear.weight, linear.bias, linear.input, linear.output, timings);
    if (!loaded) return std::unexpected(loaded.error());
    auto started = start_graph(*runner);
    if (!started) return decoder_execution_failed(started.error());
    RunnerGraph& g = *started;
    auto input = runner_new_tensor_2d_f32(g, linear.input, frames, "linear_cache_input");
    if (!input) return decoder_op_failed("ggml_new_tensor_2d(linear_cache_input)", input.error());
    ggml_set_input(input->tensor);
    // ggml multiplies along ne0, so a weight [input, output] and an input [input, frames] give
    // [output, frames], one projected row per frame.
    auto projected = checked_mul_mat(g, loaded->weight, input->tensor, false);
    if (!projected) return decoder_op_failed("ggml_mul_mat(linear_cache)", projected.error());
    ggml_tensor* out = projected->tensor;
    // The key projection has no bias and skips this step. Otherwise ggml_add repeats the bias
    // vector over all frames.
    if (loaded->bias) {
        auto biased = checked_add(g, out, loaded->bias);
        if (!biased) return decoder_op_failed("ggml_add(linear_cache_bias)", biased.error());
        out = biased->tensor;
    }
    // The output is marked before the upload because the upload allocates the graph, and the
    // allocator may reuse the memory of a tensor not marked as output.
    if (auto ok = checked_set_output(g, out); !ok) return decoder_op_failed("ggml_set_output(linear_cache)", ok.error());
    if (auto ok = upload_f32_input(g, input->tensor, encoder_hidden, "linear_cache_input"); !ok) {
        return decoder_op_failed("ggml_backend_sched_alloc_graph(linear_cache)", ok.error());
    }
    if (__builtin_mul_overflow(frames, linear.output, &output_count)) {
        return decoder_input_invalid(fmt::format("{} output shape overflows usize", label));
    }
    auto values = compute_graph_output(g, out, output_count);
    if (!values) return decoder_execution_failed(fmt::format("{} cache projection failed: {}", label, values.error().to_string()), values.error());
    return std::move(values->values);
}

std::expected<HostCrossAttentionLayer, WhisperDecoderGraphError> host_cross_attention_layer(
    HostCrossAttentionCache& cache, const DecoderTensorSource& source, const WhisperDecoderLayerTensors& layer, std::uint64_t width,
    std::span<const float> encoder_hidden, std::uint64_t frames, const GraphRunnerOptions& options) {
    // Layers are looked up by index alone, so one cache belongs to one encoder output; for other
    // audio the caller needs an empty cache. A hit returns before the encoder input is looked at,
    // so later steps may pass an empty span.
    if (auto it = cache.layers.find(layer.layer); it != cache.layers.end()) return it->second;
    if (encoder_hidden.empty()) return decoder_execution_failed("decoder cross-attention cache requested without encoder hidden input");
    // Counts each attempt to project a layer, including one that then fails, and stops at the
    // maximum instead of wrapping to zero.
    if (cache.misses < UINT64_MAX) ++cache.misses;
    std::uint64_t expected = 0;
    if (__builtin_mul_overflow(frames, width, &expected)) return decoder_input_invalid("cross-attention cache shape overflows usize");
    FirstFailure<WhisperDecoderGraphError> project;
    const std::vector<float> keys = project.then([&] {
        // `width` is both input and output size, so each projection yields frames · width values,
        // the number held in `expected`.
        return project_cross_attention_cache(source, encoder_hidden, frames, {layer.cross_attn_k_proj_weight.name, std::nullopt, width, width},
                                             "decoder_cross_attn_k_cache", options);
    });
    const std::vector<float> values = project.then([&] {
        return project_cross_attention_cache(source, encoder_hidden, frames,
                                             {layer.cross_attn_v_proj_weight.name, layer.cross_attn_v_proj_bias.name, width, width},
                                             "decoder_cross_attn_v_cache", options);
    });
    if (!project) return project.failure();
    if (keys.size() != expected || values.size() != expected) {
        return decoder_execution_failed(fmt::format("cross-attention cache shape mismatch for layer {}: key={} value={} expected={}",
                                                    layer.layer, keys.size(), values.size(), expected));
    }
    HostCrossAttentionLayer pair{to_halves(keys), to_halves(values)};
    // Stored only after both projections passed their checks, so a failed layer leaves no entry
    // and is computed anew on the next request. The cached and returned pairs share the same
    // vectors.
    cache.layers.emplace(layer.layer, pair);
    return pair;
}

}  // namespace vestral::models::whisper
