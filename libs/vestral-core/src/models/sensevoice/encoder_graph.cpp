#include "models/sensevoice/encoder_graph.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "decoding/graph_input_indices.h"
#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "nn/norm.h"
#include "nn/sanm.h"
#include "nn/sinusoid.h"

namespace vestral::models::sensevoice {

using namespace ggml_runtime;
using EE = SenseVoiceEncoderError;

namespace {

constexpr float kNormEps = 1e-12f;

nn::SanmBlockWeights block_view(const SenseVoiceGraphLayer& l) {
    const auto& s = l.tensors;
    return {s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11], s[12]};
}

}  // namespace

namespace {

std::unexpected<EE> fail_at(const char* label, GgmlCpuGraphError e) { return std::unexpected(EE::graph_build(label, std::move(e))); }

// The whole encoder in `g`: its three inputs and the logits, and each block's output when asked.
std::expected<SenseVoiceSessionTensors, EE> build_encoder_graph(SenseVoiceEncoderRuntime& rt, RunnerGraph& g, std::uint64_t frames,
                                                                std::uint64_t prompts, std::vector<ggml_tensor*>* states) {
    const SenseVoiceGeometry& geo = rt.geometry;
    const std::uint64_t dim = geo.feature_dim, d = geo.d_model, total = prompts + frames;
    auto lfr = runner_new_tensor_2d_f32(g, dim, frames, "sensevoice_lfr");
    if (!lfr) return fail_at("new_lfr", lfr.error());
    auto ids = runner_new_tensor_1d_i32(g, prompts, "sensevoice_prompt_ids");
    if (!ids) return fail_at("new_prompt_ids", ids.error());
    auto positions = runner_new_tensor_2d_f32(g, 1, total, "sensevoice_positions");
    if (!positions) return fail_at("new_positions", positions.error());
    if (auto ok = entry_checks(g, "ggml_set_input"); !ok) return fail_at("set_lfr_input", ok.error());
    ggml_set_input(lfr->tensor);
    ggml_set_input(ids->tensor);
    ggml_set_input(positions->tensor);

    auto prompt = checked_get_rows(g, rt.prompt_embedding, ids->tensor);
    if (!prompt) return fail_at("prompt_get_rows", prompt.error());
    auto joined = checked_concat(g, prompt->tensor, lfr->tensor, 1);
    if (!joined) return fail_at("prompt_lfr_concat", joined.error());
    auto scaled = checked_scale(g, joined->tensor, std::sqrt(static_cast<float>(d)));
    if (!scaled) return fail_at("input_scale", scaled.error());
    auto encoding = nn::build_sinusoid_position_tensor(g, rt.inverse_timescales, positions->tensor, dim / 2, total,
                                                       nn::SinusoidLayout::Concatenated);
    if (!encoding) return fail_at("positional_outer_product", encoding.error());
    auto x0 = checked_add(g, scaled->tensor, encoding->tensor);
    if (!x0) return fail_at("positional_add", x0.error());
    const nn::SanmBlockConfig config{d, 0, geo.n_heads, geo.head_dim, total, geo.fsmn_kernel, kNormEps, rt.flash_attention};
    auto encoded = nn::sanm_encoder_graph(g, x0->tensor, config, rt.encoder_layers, {rt.tail_norms[0], rt.tail_norms[1]}, rt.tp_layers,
                                          {rt.tail_norms[2], rt.tail_norms[3]}, block_view, states);
    if (!encoded) return std::unexpected(EE::graph_build(encoded.error().label, std::move(encoded.error().error)));
    ggml_tensor* x = encoded->tensor;

    auto head = checked_reshape_2d(g, rt.ctc_head_weight, d, geo.vocab_size);
    if (!head) return fail_at("ctc_head_reshape", head.error());
    auto product = checked_mul_mat(g, head->tensor, x, false);
    if (!product) return fail_at("ctc_head_matmul", product.error());
    auto logits = checked_add(g, product->tensor, rt.ctc_head_bias);
    if (!logits) return fail_at("ctc_head_bias", logits.error());
    return SenseVoiceSessionTensors{lfr->tensor, ids->tensor, positions->tensor, logits->tensor};
}

std::expected<void, EE> upload_inputs(RunnerGraph& g, const SenseVoiceSessionTensors& t, const SenseVoiceEncoderInput& input) {
    const std::uint64_t total = input.prompt_ids.size() + input.frames;
    std::vector<float> host_positions(total);
    for (std::uint64_t row = 0; row < total; ++row) host_positions[row] = static_cast<float>(row + 1);
    if (auto ok = upload_f32_input(g, t.lfr, input.lfr, "upload_lfr"); !ok) return fail_at("upload_lfr", ok.error());
    if (auto ok = upload_i32_input(g, t.prompt_ids, input.prompt_ids, "upload_prompt_ids"); !ok) return fail_at("upload_prompt_ids", ok.error());
    if (auto ok = upload_f32_input(g, t.positions, host_positions, "upload_positions"); !ok) return fail_at("upload_positions", ok.error());
    return {};
}

ShapeKey session_key(std::uint64_t frames, std::uint64_t prompts) {
    ShapeKey key{};
    const std::uint64_t parts[4] = {frames, prompts, frames + prompts, 0};
    std::memcpy(key.data(), parts, sizeof parts);
    return key;
}

// The installed session's graph for this shape, built and allocated when the shape is new.
std::expected<std::pair<RunnerGraph*, SenseVoiceSessionTensors>, EE> session_graph(SenseVoiceEncoderRuntime& rt, std::uint64_t frames,
                                                                                   std::uint64_t prompts) {
    auto session = reuse_same_shape_session(*rt.runner, rt.session, session_key(frames, prompts));
    if (!session) {
        rt.session_tensors.reset();
        return fail_at("same_shape_session", session.error());
    }
    RunnerGraph& g = session->session->graph();
    if (session->reused && rt.session_tensors) return std::pair{&g, *rt.session_tensors};
    rt.session_tensors.reset();
    ++rt.graph_builds;
    auto built = build_encoder_graph(rt, g, frames, prompts, nullptr);
    if (!built) return std::unexpected(built.error());
    if (auto ok = checked_set_output(g, built->logits); !ok) return fail_at("set_encoder_output", ok.error());
    ggml_tensor* outputs[1] = {built->logits};
    // The graph allocator reuses the memory of tensors no longer read, so the working set is a
    // block's live tensors; a step buffer would hold every tensor of every layer at once.
    if (auto ok = allocate_runner_graph(g, outputs, false); !ok) return fail_at("prepare_outputs", ok.error());
    rt.session_tensors = *built;
    return std::pair{&g, *built};
}

// The request's shape against the runtime: the logit count, or the refusal.
std::expected<std::uint64_t, EE> check_encoder_input(const SenseVoiceEncoderRuntime& rt, const SenseVoiceEncoderInput& input) {
    const SenseVoiceGeometry& geo = rt.geometry;
    auto shape = [](std::string message) { return std::unexpected(EE::shape(std::move(message))); };
    if (input.lfr.empty() || input.lfr.size() % geo.feature_dim != 0) {
        return shape(fmt::format("SenseVoice LFR payload {} is not a positive multiple of {}", input.lfr.size(), geo.feature_dim));
    }
    // A shorter list would leave the rest of the input with whatever the step buffer held.
    if (input.lfr.size() / geo.feature_dim != input.frames) {
        return shape(fmt::format("lfr feature list holds {} values, expected {} x {}", input.lfr.size(), geo.feature_dim, input.frames));
    }
    // get_rows reads past the table for an id beyond it; a negative id reads as one beyond it.
    std::vector<std::uint64_t> indices;
    indices.reserve(input.prompt_ids.size());
    for (std::int32_t id : input.prompt_ids) indices.push_back(static_cast<std::uint64_t>(static_cast<std::int64_t>(id)));
    if (auto checked = decoding::prompt_indices_i32(indices, rt.prompt_rows); !checked) return shape(std::move(checked.error()));
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(geo.vocab_size, input.prompt_ids.size() + input.frames, &count)) return shape("logit count overflows");
    return count;
}

}  // namespace

std::expected<SenseVoiceLogits, SenseVoiceEncoderError> compute_sensevoice_encoder(SenseVoiceEncoderRuntime& rt,
                                                                                   const SenseVoiceEncoderInput& input,
                                                                                   SenseVoiceEncoderTaps* taps) {
    auto checked = check_encoder_input(rt, input);
    if (!checked) return std::unexpected(checked.error());
    const std::uint64_t count = *checked, frames = input.frames, prompts = input.prompt_ids.size(), total = prompts + frames;
    const std::uint64_t d = rt.geometry.d_model;

    if (taps == nullptr) {
        auto graph = session_graph(rt, frames, prompts);
        if (!graph) return std::unexpected(graph.error());
        auto& [g, tensors] = *graph;
        if (auto ok = upload_inputs(*g, tensors, input); !ok) return std::unexpected(ok.error());
        auto computed = compute_row_partitioned_output(*g, tensors.logits, total, rt.geometry.vocab_size);
        if (!computed) return std::unexpected(EE::graph_execution(computed.error().to_string()));
        return SenseVoiceLogits{std::move(computed->values), total, std::move(computed->evidence)};
    }

    // Block outputs make a graph of their own, outside the session.
    auto started = start_graph(*rt.runner);
    if (!started) return std::unexpected(EE::graph_execution(started.error()));
    RunnerGraph& g = *started;
    std::vector<ggml_tensor*> states;
    auto built = build_encoder_graph(rt, g, frames, prompts, &states);
    if (!built) return std::unexpected(built.error());
    if (auto ok = checked_set_output(g, built->logits); !ok) return fail_at("set_output_logits", ok.error());
    for (ggml_tensor* s : states) {
        if (auto ok = checked_set_output(g, s); !ok) return fail_at("set_output_tap", ok.error());
    }
    if (auto ok = upload_inputs(g, *built, input); !ok) return std::unexpected(ok.error());
    std::vector<OutputRequest> requests{{built->logits, count}};
    for (ggml_tensor* s : states) requests.push_back({s, d * total});
    auto computed = compute_graph_outputs_f32(g, requests);
    if (!computed) return std::unexpected(EE::graph_execution(computed.error().to_string()));
    taps->states.assign(std::make_move_iterator(computed->values.begin() + 1), std::make_move_iterator(computed->values.end()));
    return SenseVoiceLogits{std::move(computed->values[0]), total, {}};
}

std::expected<std::uint64_t, SenseVoiceEncoderError> stream_sensevoice_encoder_rows(SenseVoiceEncoderRuntime& rt,
                                                                                const SenseVoiceEncoderInput& input,
                                                                                const SenseVoiceRowVisitor& visit) {
    auto checked = check_encoder_input(rt, input);
    if (!checked) return std::unexpected(checked.error());
    const std::uint64_t total = input.prompt_ids.size() + input.frames;
    auto graph = session_graph(rt, input.frames, input.prompt_ids.size());
    if (!graph) return std::unexpected(graph.error());
    auto& [g, tensors] = *graph;
    if (auto ok = upload_inputs(*g, tensors, input); !ok) return std::unexpected(ok.error());
    std::optional<std::string> refusal;
    auto rows = [&](std::uint64_t row, std::span<const float> values) {
        refusal = visit(row, values);
        return !refusal;
    };
    auto read = compute_output_rows_chunked(*g, tensors.logits, total, rt.geometry.vocab_size, kSenseVoiceRowChunkBytes, rows);
    if (!read) return std::unexpected(EE::graph_execution(read.error().to_string()));
    if (refusal) return std::unexpected(EE::shape(std::move(*refusal)));
    return total;
}

}  // namespace vestral::models::sensevoice
