/*
 * Runs the Whisper encoder's transformer layers as one ggml graph and returns the normalised
 * hidden states. The request is checked first, then a callback builds the graph: it declares and
 * queues the inputs, chains the layers and adds the final norm. The queued data goes up in a
 * second callback, once the allocator has given the tensors memory. The build state lives outside
 * both callbacks, because the upload and the error handling still need it after the build returns.
 * Trace switches in the environment add layer probes and a timing line.
 */
#include "models/whisper/encoder/encoder_graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/env.h"
#include "ggml_runtime/trace_output.h"
#include "models/whisper/encoder/encoder_graph_inputs.h"
#include "models/whisper/runtime/runtime_switches.h"
#include "models/whisper/runtime/trace.h"
#include "nn/graph_run.h"
#include "nn/labelled.h"
#include "nn/norm.h"
#include "nn/transformer.h"

namespace vestral::models::whisper {

using namespace ggml_runtime;
using EK = WhisperExecutorError::Kind;

namespace {

// Labels name the single steps, and the label of a failed build step ends up in the error message.
// The layers' norms and the final norm share this set.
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

// The outputs' marks, and the allocation that places them before the inputs go up.
constexpr nn::ReadBackLabels kOutputLabels{"ggml_set_output(state)", "ggml_set_output(probe)", "ggml_prepare_outputs_for_upload"};
// Must keep the order in which the probes are added during the build, since names are matched to
// results by position.
constexpr const char* kProbeNames[] = {"layer0_attn_norm", "layer0_q"};

// The stage's build on the graph's builder: its own refusals are kept beside the failed steps.
struct GraphState {
    GraphState(const GraphBuilder& graph, const MaterializedWhisperEncoder& weights, const ResidentEncoderWeights* kept)
        : build(graph), inputs(build, weights, kept) {}

    // Members are initialised in the order they are declared, so build has to stay first: the
    // reference below binds to its builder and the inputs are constructed from it.
    EncoderBuild build;
    GraphBuilder& b = build.builder;
    EncoderGraphInputs inputs;

    // A norm's weight or bias input; a weight without dims is refused, and its bias, asked for after
    // it, is then the failed build's inert tensor.
    ggml_tensor* norm_input(const LayerNormBinding& norm, bool bias) {
        // Guards the back() call below, which is undefined on an empty list.
        if (norm.weight.dims.empty()) return inputs.refuse(fmt::format("norm tensor '{}' is missing dims", norm.weight.name));
        // The last dimension is the norm's width, and it sizes the bias as well as the weight.
        const std::uint64_t width = norm.weight.dims.back();
        if (bias) return inputs.vector(norm.bias.name, width, {"encoder_norm_bias", "ggml_new_tensor_1d(norm_bias)", "ggml_set_input(norm_bias)"});
        return inputs.vector(norm.weight.name, width, {"encoder_norm_weight", "ggml_new_tensor_1d(norm_weight)", "ggml_set_input(norm_weight)"});
    }

    ggml_tensor* layer_norm(ggml_tensor* x, const LayerNormBinding& norm) {
        // Made in a statement of its own because C++ leaves the order of function arguments open,
        // and the weight must be requested before the bias.
        ggml_tensor* w = norm_input(norm, false);
        return nn::layer_norm(b, x, 1e-5f, w, norm_input(norm, true), kNormLabels);
    }

    // The bias has one value per output of its projection, so its length comes from the weight's
    // binding.
    ggml_tensor* bias(const LinearProjectionBinding& w, const MaterializedWhisperTensor& bias, const char* bias_name) {
        return inputs.vector(bias, w.output_dim, {bias_name, "ggml_new_tensor_1d(linear_bias)", "ggml_set_input(linear_bias)"});
    }

    // The layer's inputs, made in layer order before its nodes (a braced list runs left to right).
    nn::TransformerBlockWeights layer_weights(const EncoderLayerPlan& lp, const std::array<MaterializedWhisperTensor, kEncoderLayerSlots>& L) {
        // Entries pair up as weight then bias and must follow the order of the struct's fields.
        // The plan supplies the norms and the weights, while the projections' biases come from the
        // layer's tensor slots.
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
    // The upload time is the sum of two phases that are also printed by themselves: 3 ms of
    // allocation and 5 ms of copying show as 8.
    write_trace_line(fmt::format(
        "vestral_whisper_ggml_trace stage=encoder_graph event=detail status=ok upload_count={} upload_bytes={} "
        "graph_build_ms={} upload_ms={} buffer_alloc_ms={} tensor_set_ms={} compute_ms={} total_ms={}",
        d.uploaded.count, d.uploaded.bytes, d.graph_build_ms, d.buffer_alloc_ms + d.tensor_set_ms, d.buffer_alloc_ms,
        d.tensor_set_ms, d.compute_ms, elapsed_ms(phases.start())));
}

// The request's refusals, before any graph: head split, input shape and values, layer count.
std::expected<void, WhisperExecutorError> check_encoder_request(const WhisperEncoderGraphRequest& request) {
    const std::uint64_t heads = request.attention_heads;
    // Must precede the remainder below, which would otherwise divide by zero.
    if (heads == 0) return encoder_failure("encoder_attention_heads must be > 0");
    const std::uint64_t hidden = request.plan.hidden_size;
    if (hidden % heads != 0) {
        return encoder_failure(fmt::format("encoder hidden size {} is not divisible by attention heads {}", hidden, heads));
    }
    const std::uint64_t frames = request.plan.frames;
    // The input is one flat array with hidden values per frame: 1500 frames of 512 need 768000
    // floats.
    if (request.hidden_input.size() != frames * hidden) {
        return encoder_failure(fmt::format("encoder hidden input length mismatch: got {}, expected {}",
                                           request.hidden_input.size(), frames * hidden));
    }
    // Attention mixes the frames, so one NaN or infinity could spread from its own frame to
    // others.
    if (!std::ranges::all_of(request.hidden_input, [](float v) { return std::isfinite(v); })) {
        return encoder_failure("encoder hidden input contains non-finite values");
    }
    // Equal counts do not prove that each plan entry points at an existing layer; the build tests
    // the index itself.
    if (request.weights.layers.size() != request.plan.layers.size()) {
        return encoder_failure(fmt::format("encoder weight layer count mismatch: weights={} plan={}", request.weights.layers.size(),
                                           request.plan.layers.size()));
    }
    return {};
}

// A failed encoder graph as the encoder's error; with the probes read, a failed compute is the first probe's.
WhisperExecutorError encoder_graph_error(const nn::GraphOnceError& e, bool probed) {
    using S = nn::GraphOnceError::Stage;
    // No graph step is involved yet, so the cause is the whole message.
    if (e.stage == S::Start) return WhisperExecutorError::of(EK::EncoderExecution, e.cause);
    if (e.stage == S::Build) return whisper_op_failure_error(e.label, e.refusal);
    if (e.stage == S::Upload) return whisper_cause_error(EK::EncoderExecution, fmt::format("could not upload tensor '{}'", e.label), e.refusal);
    // Failures of the remaining stages are worded as compute failures.
    const char* lead = probed ? "encoder graph probe 'layer0_attn_norm' compute failed" : "encoder graph compute failed";
    return whisper_cause_error(EK::EncoderExecution, lead, e.refusal);
}

}  // namespace

std::expected<WhisperEncoderOutput, WhisperExecutorError> whisper_encoder_graph(const WhisperEncoderGraphRequest& request,
                                                                                GgmlGraphRunner& runner,
                                                                                const ResidentEncoderWeights* resident) {
    // Has to run before the block config is made, which divides by the head count and relies on an
    // even split: 512 over 8 heads gives 64.
    if (auto ok = check_encoder_request(request); !ok) return std::unexpected(ok.error());
    const std::uint64_t heads = request.attention_heads, hidden = request.plan.hidden_size, frames = request.plan.frames;
    const auto& layers = request.weights.layers;
    // Setting the variable is enough; its value is not looked at.
    const bool probes_on = env_var("VESTRAL_WHISPER_GGML_TRACE_ENCODER_LAYER0").has_value();
    const nn::TransformerBlockConfig config{hidden / heads, heads, frames, 1e-5f, nn::FfnActivation::Gelu, whisper_encoder_flash_attn_switch()};
    TracePhases phases;
    EncoderGraphDetail detail;
    // Filled inside the build callback but kept out here, because the upload callback and the
    // error path read it after the build has returned. It stays empty if the run fails before the
    // build starts.
    std::optional<GraphState> s;
    std::optional<WhisperExecutorError> missing;  // a layer the weights lack wins over any failed step before it
    std::vector<ggml_tensor*> probes;
    // The runner's allocator places the layers' intermediates, reusing memory that is no longer
    // read; only the outputs (and probes) keep theirs. The inputs are uploaded once placed.
    auto read = nn::read_back_once(runner, kOutputLabels, [&](GraphBuilder& graph) {
        GraphBuilder& b = s.emplace(graph, request.weights, resident).b;
        // ggml puts the fastest-moving dimension first, so the values of one frame lie next to
        // each other, as in the flat input.
        ggml_tensor* x = nn::declare_input(b, GGML_TYPE_F32, {hidden, frames}, "encoder_hidden_input", "ggml_new_tensor_2d(hidden)", "ggml_set_input(hidden)");
        // Only queued at this point: the tensor has no memory to copy into until the graph has
        // been placed.
        s->inputs.queue(x, "encoder_hidden_input", request.hidden_input);
        for (const EncoderLayerPlan& lp : request.plan.layers) {
            // The index comes from the plan, so it can be out of range even with matching counts:
            // index 4 among 4 layers is refused here, before it is used on the weights.
            if (lp.layer_index >= layers.size()) {
                missing = WhisperExecutorError::of(EK::EncoderExecution, fmt::format("missing encoder materialized layer {}", lp.layer_index));
                // Marks the graph as failed, so the empty result returned next is not taken for a
                // graph to run. The fuller message is kept outside the callback.
                graph.refuse("encoder_layers", "missing encoder layer");
                return nn::ReadBackGraph{};
            }
            nn::TransformerBlockTaps taps;
            // Each block's output replaces x and so becomes the next block's input; the layers are
            // chained in plan order.
            x = nn::transformer_block(b, x, nullptr, config, s->layer_weights(lp, layers[lp.layer_index].tensors), kLayerLabels, &taps);
            // Adds the norm first and the query second, and only for layer 0, so a plan holding
            // that layer once yields two probes.
            if (probes_on && lp.layer_index == 0) probes.insert(probes.end(), {taps.attn_norm, taps.q});
        }
        // The final norm is applied to the last block's output. The result and the probes are each
        // read back as frames * hidden values.
        nn::ReadBackGraph io{{s->layer_norm(x, request.plan.final_norm), frames * hidden}, probes, frames * hidden};
        // Passes a failure from the stage's builder on to the graph, so that the run ends with an
        // error.
        if (auto ok = b.status(); !ok) graph.fail(ok.error());
        // Called after this build callback has returned. Its reference captures stay valid because
        // the state, the times and the detail all belong to the enclosing function.
        io.upload = [&](GraphBuilder& placed) {
            detail.buffer_alloc_ms = phases.lap_ms();
            detail.uploaded = upload_pending_encoder_inputs(placed, s->inputs.pending());
            detail.tensor_set_ms = phases.lap_ms();
        };
        // Runs before the upload callback although it stands below it. This lap closes the build
        // phase, the callback's two laps then time allocation and copying, and the lap after the
        // run times the compute; moving one shifts time into its neighbour.
        detail.graph_build_ms = phases.lap_ms();
        return io;
    });
    // Tested ahead of the general error, which would carry only the short refusal text.
    if (missing) return std::unexpected(*missing);
    // The state may be empty, so it is tested before its status is read. A failure of the stage's
    // own build is preferred, since it says more than the runner's error.
    if (!read) return std::unexpected(s && !s->build.status() ? s->build.status().error() : encoder_graph_error(read.error(), !probes.empty()));
    detail.compute_ms = phases.lap_ms();
    // With probes off there are no taps and the loop does nothing; otherwise even positions are
    // the norm and odd ones the query.
    for (std::size_t i = 0; i < read->taps.size(); ++i) trace_whisper_stage("encoder_layer0_probe", kProbeNames[i % 2], read->taps[i], frames, hidden);
    trace_encoder_graph_detail(detail, phases);
    // The layer count is taken from the weights, which the first check has shown to equal the
    // plan's.
    return WhisperEncoderOutput{std::move(read->result), kWhisperEncoderGraphId, layers.size(), frames, hidden};
}

}  // namespace vestral::models::whisper
