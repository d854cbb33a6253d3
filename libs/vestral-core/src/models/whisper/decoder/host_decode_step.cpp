/*
 * Computes one decoder step from scratch and picks its greedy token. The tokens and encoder states
 * are checked, the tokens are embedded on the host, and each layer's cross-attention pair is taken
 * from the request's cache. The weights and those pairs then go into arenas on a fresh runner,
 * where the logits graph is built, fed and run. Runner, arenas and self-attention planes are
 * locals and go when the call returns, so the cache is the one thing a call leaves for the next.
 * The first failure ends the step with an error.
 */
#include "models/whisper/decoder/host_decode_step.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "models/whisper/decoder/decoder_layer_stack.h"
#include "models/whisper/decoder/decoder_step_host.h"
#include "models/whisper/runtime/graph_op_errors.h"
#include "models/whisper/runtime/trace.h"
#include "nn/resident_kv.h"

namespace vestral::models::whisper {

using namespace ggml_runtime;

namespace {


// Accepts exactly frames * width finite floats: 1500 frames at width 384 need 576000. The product
// is checked for overflow first, since a wrapped one could match a much shorter span. A NaN let
// through here would be projected into the cache and read again by the request's later steps.
std::expected<void, WhisperDecoderGraphError> check_encoder_hidden(std::span<const float> hidden, std::uint64_t frames,
                                                                   std::uint64_t width) {
    std::uint64_t expected = 0;
    if (__builtin_mul_overflow(frames, width, &expected)) return decoder_input_invalid("encoder hidden input shape overflows usize");
    if (hidden.size() != expected) {
        return decoder_input_invalid(fmt::format("encoder hidden input has {} elements but expected {} for [{}, {}]", hidden.size(),
                                                 expected, frames, width));
    }
    for (float v : hidden) {
        if (!std::isfinite(v)) return decoder_input_invalid("encoder_hidden_state contains non-finite values");
    }
    return {};
}

}  // namespace

std::expected<WhisperHostStepOutput, WhisperDecoderGraphError> run_whisper_host_decode_step(
    const WhisperDecoderTensorBinding& binding, const DecoderTensorSource& source, HostCrossAttentionCache& cache,
    const WhisperHostStepInput& in, const GraphRunnerOptions& options) {
    const auto step_start = std::chrono::steady_clock::now();
    const WhisperDecoderDims d = whisper_decoder_dims(binding, in.encoder_frames);
    const std::uint64_t T = in.tokens.size();
    if (auto ok = check_decoder_prefix_tokens({d.max_positions, d.vocab, d.max_positions}, "decoder_prefix_tokens", in.tokens, in.start);
        !ok) {
        return std::unexpected(ok.error());
    }
    // An empty span skips the check, so a later step can go without the encoder states and use the
    // pairs the cache already holds.
    if (!in.encoder_hidden.empty()) {
        if (auto ok = check_encoder_hidden(in.encoder_hidden, in.encoder_frames, d.hidden); !ok) return std::unexpected(ok.error());
    }
    auto embedded = whisper_decoder_input_embeddings(source, {binding.token_embedding.name, d.vocab, d.hidden},
                                                     {binding.positional_embedding.name, d.max_positions, d.hidden}, in.tokens, in.start);
    if (!embedded) return std::unexpected(embedded.error());
    // The cache counts misses over the whole request; the difference taken for the trace gives
    // this step's own. With 4 layers and an empty cache that is 4, and 0 on the next step.
    const std::uint64_t misses_before = cache.misses;
    std::vector<HostCrossAttentionLayer> cross_pairs;
    for (const WhisperDecoderLayerTensors& layer : binding.layers) {
        auto pair = host_cross_attention_layer(cache, source, layer, d.hidden, in.encoder_hidden, in.encoder_frames, options);
        if (!pair) return std::unexpected(pair.error());
        cross_pairs.push_back(std::move(*pair));
    }

    auto runner = init_graph_runner_backend(options);
    if (!runner) {
        return decoder_execution_failed(fmt::format("could not initialize decoder step runner: {}", runner.error().to_string()),
                                        runner.error());
    }
    auto weights_arena = create_static_tensor_arena_context(*runner, graph_context_bytes(whisper_decoder_arena_tensors(d.layers)));
    if (!weights_arena) return decoder_op_failed("static_tensor_arena(decoder_step_weights)", weights_arena.error());
    DecoderArenaTimings loaded;
    auto weights = load_whisper_decoder_arena(*weights_arena, binding, source, d, {false, false}, loaded);
    if (!weights) return std::unexpected(weights.error());
    // Keys and values of this step's tokens only.
    auto self_kv = nn::build_resident_kv_cache(*runner, d.layers, d.head_dim, T, d.heads, 1, "decoder_step_self_kv",
                                               KvElementType::F16, KvElementType::F16);
    if (!self_kv) return decoder_op_failed("decoder_step_self_kv", self_kv.error());
    auto cross_arena = create_static_tensor_arena_context(*runner, graph_context_bytes(2 * d.layers));
    if (!cross_arena) return decoder_op_failed("static_tensor_arena(decoder_step_cross)", cross_arena.error());
    std::vector<nn::CrossKvPlanes> cross;
    for (std::size_t i = 0; i < cross_pairs.size(); ++i) {
        nn::CrossKvPlanes planes{};
        for (ggml_tensor** slot : {&planes.key, &planes.value}) {
            // Flat [hidden, frames] planes in the row layout of the cache, so the host rows go up
            // as they are. The persistent decoder's store is split by head instead, and the two
            // layouts can't be swapped.
            auto t = arena_new_tensor_2d(*cross_arena, GGML_TYPE_F16, d.hidden, d.encoder_frames, "decoder_step_cross_kv");
            if (!t) return decoder_op_failed("ggml_new_tensor_2d(decoder_step_cross_kv)", t.error());
            *slot = *t;
        }
        cross.push_back(planes);
    }
    std::uint64_t upload_count = loaded.upload_count, upload_bytes = loaded.upload_bytes;
    for (std::size_t i = 0; i < cross.size(); ++i) {
        for (auto [tensor, halves] : {std::pair{cross[i].key, cross_pairs[i].keys}, std::pair{cross[i].value, cross_pairs[i].values}}) {
            if (auto ok = upload_static_f16(*cross_arena, tensor, *halves, "decoder_step_cross_kv"); !ok) {
                return decoder_op_failed("upload(decoder_step_cross_kv)", ok.error());
            }
            ++upload_count;
            // Two bytes for each f16 value: 1500 frames at width 384 add 1152000 bytes a plane.
            upload_bytes += 2 * halves->size();
        }
    }

    auto started = start_graph(*runner);
    if (!started) return decoder_execution_failed(started.error());
    RunnerGraph& g = *started;
    DecoderGraphBuild build(g);
    GraphBuilder& b = build.builder;
    ggml_tensor* state = b.new_input(GGML_TYPE_F32, {d.hidden, T}, "decoder_state_input", "ggml_new_tensor_2d(state)");
    std::vector<nn::PendingMaskUpload> masks;
    ggml_tensor* cross_weights = nullptr;
    // The step's keys are its own T tokens, with nothing before them, even when in.start is above
    // 0: start serves the token check and the position embeddings alone. Three tokens at start 5
    // attend among those three, not over eight.
    const WhisperDecoderStack stack{d, *weights, self_kv->layers, cross, whisper_decoder_layer_config(d, T, T, 0, T)};
    ggml_tensor* logits = whisper_decoder_logits(build, state, stack, masks, in.collect_cross_attention ? &cross_weights : nullptr);
    // Outputs are marked before the graph gets its memory: ggml may give the buffer of an unmarked
    // tensor to a later node, and its values would be overwritten before they are read back.
    b.set_output(logits, "ggml_set_output(logits)");
    if (cross_weights) b.set_output(cross_weights, "ggml_set_output(cross_attention)");
    if (auto ok = build.status(); !ok) return std::unexpected(ok.error());
    // The elapsed time here holds everything so far, including projections and weight loading.
    // Uploads of weights and cross-attention planes are therefore counted in upload_count and
    // upload_bytes, but their time is not in upload_us.
    DecoderGraphDetail detail{"decoder_prefix_tokens", T, 0, 0, cache.misses - misses_before, elapsed_us(step_start)};
    const auto upload_start = std::chrono::steady_clock::now();
    if (auto ok = upload_f32_input(g, state, *embedded, "decoder_state_input"); !ok) {
        return decoder_op_failed("ggml_backend_sched_alloc_graph(decoder_logits)", ok.error());
    }
    upload_count += 1;
    upload_bytes += 4 * embedded->size();
    for (const nn::PendingMaskUpload& m : masks) {
        if (auto ok = upload_f16_input(g, m.tensor, *m.values, "decoder_self_mask"); !ok) {
            return decoder_op_failed("upload(self_mask)", ok.error());
        }
        upload_count += 1;
        upload_bytes += 2 * m.values->size();
    }
    detail.upload_count = upload_count;
    detail.upload_bytes = upload_bytes;
    detail.upload_us = elapsed_us(upload_start);
    const auto compute_start = std::chrono::steady_clock::now();
    std::vector<OutputRequest> requests{{logits, d.vocab}};
    // One weight per frame and head for the last token: 1500 frames and 6 heads give 9000 floats,
    // reduced below to one profile over the frames. It is the second request, hence values[1].
    if (cross_weights) requests.push_back({cross_weights, d.encoder_frames * d.heads});
    auto values = compute_graph_outputs_f32(g, requests);
    if (!values) return decoder_execution_failed(fmt::format("decoder graph compute failed: {}", values.error().to_string()), values.error());
    WhisperHostStepOutput out{std::move(values->values[0]), {}, 0};
    for (float v : out.logits) {
        if (!std::isfinite(v)) return decoder_execution_failed("decoder logits contain non-finite values");
    }
    if (cross_weights) {
        auto profile = reduce_cross_attention_output(values->values[1], d.encoder_frames, 1, d.heads);
        if (!profile) return std::unexpected(profile.error());
        out.cross_attention = std::move(*profile);
    }
    // A pick above UINT32_MAX is refused, so the cast below can't change the token id.
    const auto pick = greedy_argmax_finite(out.logits);
    if (!pick || *pick > UINT32_MAX) return decoder_execution_failed("could not select greedy token from decoder logits");
    out.token = static_cast<std::uint32_t>(*pick);
    // Takes in the finite scan, the profile reduction and the pick as well as the graph run.
    detail.compute_us = elapsed_us(compute_start);
    detail.total_us = elapsed_us(step_start);
    trace_decoder_graph_detail(detail);
    return out;
}

}  // namespace vestral::models::whisper
