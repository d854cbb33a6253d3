#include "models/whisper/encoder/encoder_graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/env.h"
#include "common/first_failure.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/trace_output.h"
#include "models/whisper/encoder/encoder_graph_inputs.h"
#include "models/whisper/runtime/runtime_switches.h"
#include "models/whisper/runtime/trace.h"
#include "nn/labelled.h"
#include "nn/norm.h"
#include "nn/transformer.h"

namespace vestral::models::whisper {

using namespace ggml_runtime;
using EK = WhisperExecutorError::Kind;

namespace {

constexpr nn::NormStageLabels kNormLabels{"ggml_norm(layer_norm)", "ggml_mul(norm_weight)", "ggml_add(norm_bias)"};
constexpr nn::ProjectionLabels kLinearLabels{"ggml_mul_mat(linear)", "ggml_add(linear_bias)"};
// Flash attention reads its operands' rows in place: the heads stay views of the projections.
constexpr nn::TransformerBlockLabels kLayerLabels{
    kNormLabels,
    {kLinearLabels, kLinearLabels, kLinearLabels, kLinearLabels},
    {{{"ggml_reshape_3d(attn_heads)", "ggml_permute(attn_heads)", "attn_q_heads"},
      {"ggml_reshape_3d(attn_heads)", "ggml_permute(attn_heads)", "attn_k_heads"},
      {"ggml_reshape_3d(attn_heads)", "ggml_permute(attn_heads)", "attn_v_heads"}}},
    {"ggml_flash_attn_ext(attn)", "ggml_reshape_2d(attn_flash_merge)",
     {"ggml_mul_mat(attn_qk)", "ggml_soft_max_ext(attn_qk_probs)",
      {"ggml_permute(attn_v_t)", "ggml_cont(attn_v_t)", "ggml_mul_mat(attn_av)", "ggml_permute(attn_merge)", "ggml_cont(attn_merge)",
       "ggml_reshape_2d(attn_merge)"},
      "ggml_cont(attn_qk)"}},
    kNormLabels,
    {kLinearLabels, kLinearLabels},
    {"ggml_gelu(mlp_fc1)", "ggml_add(mlp_residual)", nullptr},
    true,
    true};

struct GraphState {
    GraphState(RunnerGraph& g, const MaterializedWhisperEncoder& weights, const ResidentEncoderWeights* kept)
        : build(g), inputs(build, weights, kept) {}

    EncoderBuild build;
    GraphBuilder& b = build.builder;
    EncoderGraphInputs inputs;

    // A norm's weight or bias input; a weight without dims is refused.
    ggml_tensor* norm_input(const LayerNormBinding& norm, bool bias) {
        if (norm.weight.dims.empty()) {
            if (bias) return nullptr;  // refused with the weight
            return build.refuse(WhisperExecutorError::of(EK::EncoderExecution, fmt::format("norm tensor '{}' is missing dims", norm.weight.name)));
        }
        const std::uint64_t width = norm.weight.dims.back();
        if (bias) return inputs.vector(norm.bias.name, width, {"encoder_norm_bias", "ggml_new_tensor_1d(norm_bias)", "ggml_set_input(norm_bias)"});
        return inputs.vector(norm.weight.name, width, {"encoder_norm_weight", "ggml_new_tensor_1d(norm_weight)", "ggml_set_input(norm_weight)"});
    }

    ggml_tensor* layer_norm(ggml_tensor* x, const LayerNormBinding& norm) {
        ggml_tensor* w = norm_input(norm, false);
        return nn::layer_norm(b, x, 1e-5f, w, norm_input(norm, true), kNormLabels);
    }

    ggml_tensor* bias(const LinearProjectionBinding& w, const MaterializedWhisperTensor& bias, const char* bias_name) {
        return inputs.vector(bias, w.output_dim, {bias_name, "ggml_new_tensor_1d(linear_bias)", "ggml_set_input(linear_bias)"});
    }

    // The layer's inputs, made in layer order before its nodes (a braced list runs left to right).
    nn::TransformerBlockWeights layer_weights(const EncoderLayerPlan& lp, const std::array<MaterializedWhisperTensor, kEncoderLayerSlots>& L) {
        return {norm_input(lp.self_attn_layer_norm, false), norm_input(lp.self_attn_layer_norm, true),
                inputs.linear_weight(lp.q_proj),            bias(lp.q_proj, L[kEncQueryBias], "encoder_self_attn_q_bias"),
                inputs.linear_weight(lp.k_proj),            nullptr,
                inputs.linear_weight(lp.v_proj),            bias(lp.v_proj, L[kEncValueBias], "encoder_self_attn_v_bias"),
                inputs.linear_weight(lp.out_proj),          bias(lp.out_proj, L[kEncOutBias], "encoder_self_attn_out_bias"),
                norm_input(lp.final_layer_norm, false),     norm_input(lp.final_layer_norm, true),
                inputs.linear_weight(lp.fc1),               bias(lp.fc1, L[kEncFc1Bias], "encoder_mlp_fc1_bias"),
                inputs.linear_weight(lp.fc2),               bias(lp.fc2, L[kEncFc2Bias], "encoder_mlp_fc2_bias")};
    }
};

// The graph's uploads and phase times.
struct EncoderGraphDetail {
    std::uint64_t graph_build_ms = 0, buffer_alloc_ms = 0, tensor_set_ms = 0, compute_ms = 0;
    EncoderUploadTotals uploaded;
};
// Written when VESTRAL_WHISPER_GGML_TRACE is present, with any value.
void trace_encoder_graph_detail(const EncoderGraphDetail& d, const TracePhases& phases) {
    if (!env_var("VESTRAL_WHISPER_GGML_TRACE")) return;
    write_trace_line(fmt::format(
        "vestral_whisper_ggml_trace stage=encoder_graph event=detail status=ok upload_count={} upload_bytes={} "
        "graph_build_ms={} upload_ms={} buffer_alloc_ms={} tensor_set_ms={} compute_ms={} total_ms={}",
        d.uploaded.count, d.uploaded.bytes, d.graph_build_ms, d.buffer_alloc_ms + d.tensor_set_ms, d.buffer_alloc_ms,
        d.tensor_set_ms, d.compute_ms, elapsed_ms(phases.start())));
}

// The request's refusals, before any graph: head split, input shape and values, layer count.
std::expected<void, WhisperExecutorError> check_encoder_request(const WhisperEncoderGraphRequest& request) {
    const std::uint64_t heads = request.attention_heads;
    if (heads == 0) return encoder_failure("encoder_attention_heads must be > 0");
    const std::uint64_t hidden = request.plan.hidden_size;
    if (hidden % heads != 0) {
        return encoder_failure(fmt::format("encoder hidden size {} is not divisible by attention heads {}", hidden, heads));
    }
    const std::uint64_t frames = request.plan.frames;
    if (request.hidden_input.size() != frames * hidden) {
        return encoder_failure(fmt::format("encoder hidden input length mismatch: got {}, expected {}",
                                           request.hidden_input.size(), frames * hidden));
    }
    if (!std::ranges::all_of(request.hidden_input, [](float v) { return std::isfinite(v); })) {
        return encoder_failure("encoder hidden input contains non-finite values");
    }
    if (request.weights.layers.size() != request.plan.layers.size()) {
        return encoder_failure(fmt::format("encoder weight layer count mismatch: weights={} plan={}", request.weights.layers.size(),
                                           request.plan.layers.size()));
    }
    return {};
}

}  // namespace

std::expected<WhisperEncoderOutput, WhisperExecutorError> whisper_encoder_graph(const WhisperEncoderGraphRequest& request,
                                                                                GgmlGraphRunner& runner,
                                                                                const ResidentEncoderWeights* resident) {
    if (auto ok = check_encoder_request(request); !ok) return std::unexpected(ok.error());
    const std::uint64_t heads = request.attention_heads, hidden = request.plan.hidden_size, frames = request.plan.frames;
    const auto& layers = request.weights.layers;
    TracePhases phases;
    auto started = start_graph(runner);
    if (!started) return encoder_failure(started.error());
    GraphState s(*started, request.weights, resident);
    GraphBuilder& b = s.b;
    RunnerGraph& g = *started;

    ggml_tensor* x = nn::declare_input(b, GGML_TYPE_F32, {hidden, frames}, "encoder_hidden_input", "ggml_new_tensor_2d(hidden)", "ggml_set_input(hidden)");
    s.inputs.queue(x, "encoder_hidden_input", request.hidden_input);
    const bool probes_on = env_var("VESTRAL_WHISPER_GGML_TRACE_ENCODER_LAYER0").has_value();
    std::vector<std::pair<const char*, ggml_tensor*>> probes;
    const nn::TransformerBlockConfig config{hidden / heads, heads, frames, 1e-5f, nn::FfnActivation::Gelu, whisper_encoder_flash_attn_switch()};

    for (const EncoderLayerPlan& lp : request.plan.layers) {
        if (lp.layer_index >= layers.size()) return encoder_failure(fmt::format("missing encoder materialized layer {}", lp.layer_index));
        nn::TransformerBlockTaps taps;
        x = nn::transformer_block(b, x, nullptr, config, s.layer_weights(lp, layers[lp.layer_index].tensors), kLayerLabels, &taps);
        if (probes_on && lp.layer_index == 0) probes.insert(probes.end(), {{"layer0_attn_norm", taps.attn_norm}, {"layer0_q", taps.q}});
    }
    ggml_tensor* y = s.layer_norm(x, request.plan.final_norm);
    b.set_output(y, "ggml_set_output(state)");
    // The runner's allocator places the layers' intermediates, reusing memory that is no longer
    // read; only the outputs (and probes) keep theirs. The inputs are uploaded once placed.
    std::vector<ggml_tensor*> outputs{y};
    // Each probe computes the graph again: the uploaded inputs must outlive the first compute.
    if (!probes.empty()) {
        for (const PendingEncoderUpload& u : s.inputs.pending()) outputs.push_back(u.tensor);
    }
    for (const auto& probe : probes) {
        b.set_output(probe.second, "ggml_set_output(probe)");
        outputs.push_back(probe.second);
    }
    FirstFailure<WhisperExecutorError> placed;
    placed.take(s.build.status());
    EncoderGraphDetail detail{.graph_build_ms = phases.lap_ms()};

    placed.take([&] { return allocate_runner_graph(g, outputs, false); },
                [](const GgmlCpuGraphError& e) { return whisper_op_failure_error("ggml_prepare_outputs_for_upload", e); });
    detail.buffer_alloc_ms = phases.lap_ms();
    detail.uploaded = placed.take([&] { return upload_pending_encoder_inputs(g, s.inputs.pending()); });
    detail.tensor_set_ms = phases.lap_ms();
    if (!placed) return std::move(placed).failure();

    for (const auto& [label, tensor] : probes) {
        auto values = compute_graph_output(g, tensor, frames * hidden);
        if (!values) return cause_failure(EK::EncoderExecution, fmt::format("encoder graph probe '{}' compute failed", label), values.error());
        trace_whisper_stage("encoder_layer0_probe", label, values->values, frames, hidden);
    }
    const auto compute_start = std::chrono::steady_clock::now();
    auto values = compute_graph_output(g, y, frames * hidden);
    if (!values) return cause_failure(EK::EncoderExecution, "encoder graph compute failed", values.error());
    detail.compute_ms = elapsed_ms(compute_start);
    trace_encoder_graph_detail(detail, phases);
    return WhisperEncoderOutput{std::move(values->values), kWhisperEncoderGraphId, layers.size(), frames, hidden};
}

}  // namespace vestral::models::whisper
