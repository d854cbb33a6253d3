/*
 * Validates a request, lays out the encoder as a ggml graph and runs it, returning the logits
 * whole or handing them row by row to a visitor. Both routes share one session slot on the
 * runtime: a request with the same frame and prompt counts as the installed graph refills its
 * inputs, and another shape builds a new graph. The recorded tensor pointers must belong to the
 * graph in that slot, so they are dropped before a rebuild and stored again only once it succeeds.
 * A request for block outputs takes a separate one-off graph and leaves the recorded pointers
 * alone.
 */
#include "models/sensevoice/encoder_graph.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <utility>

#include "common/first_failure.h"
#include "decoding/graph_input_indices.h"
#include "ggml_runtime/graph_compute.h"
#include "nn/graph_run.h"
#include "nn/linear.h"
#include "nn/norm.h"
#include "nn/sanm.h"
#include "nn/sinusoid.h"

namespace vestral::models::sensevoice {

using namespace ggml_runtime;
using EE = SenseVoiceEncoderError;

namespace {

constexpr float kNormEps = 1e-12f;

// The whole encoder on `b`: its three inputs and the logits, and each block's output when asked.
SenseVoiceSessionTensors build_sensevoice_encoder_graph(SenseVoiceEncoderRuntime& rt, nn::GraphBuilder& b, std::uint64_t frames,
                                                        std::uint64_t prompts, std::vector<ggml_tensor*>* states) {
    const SenseVoiceGeometry& geo = rt.geometry;
    // ggml lists the row width first, so {dim, frames} means `frames` rows of `dim` floats. Two
    // widths are in play: features, prompt rows and positions are feature_dim wide, while the
    // blocks put out rows of d_model.
    const std::uint64_t dim = geo.feature_dim, d = geo.d_model, total = prompts + frames;
    ggml_tensor* lfr = nn::declare_input(b, GGML_TYPE_F32, {dim, frames}, "sensevoice_lfr", "new_lfr", "set_lfr_input");
    ggml_tensor* ids = nn::declare_input(b, GGML_TYPE_I32, {prompts}, "sensevoice_prompt_ids", "new_prompt_ids", "set_prompt_input");
    ggml_tensor* positions = nn::declare_input(b, GGML_TYPE_F32, {1, total}, "sensevoice_positions", "new_positions", "set_position_input");
    // Joining on dimension 1 stacks rows, which needs prompt table rows as wide as the features.
    // Prompts go first, so with 4 prompts frame 0 lands in row 4.
    ggml_tensor* joined = b.concat(b.get_rows(rt.prompt_embedding, ids, "prompt_get_rows"), lfr, 1, "prompt_lfr_concat");
    ggml_tensor* encoding = nn::sinusoid_positions(b, rt.inverse_timescales, positions, dim / 2, total, nn::SinusoidLayout::Concatenated,
                                                   {"positional_outer_product", "positional_sin", "positional_cos", "positional_concat"});
    // The factor comes from d_model although these rows are feature_dim wide; at d_model 512 it is
    // about 22.6. Scaling comes before the addition, so the position values are not scaled with
    // the features.
    ggml_tensor* x0 = b.add(b.scale(joined, std::sqrt(static_cast<float>(d)), "input_scale"), encoding, "positional_add");
    ggml_tensor* x = nn::sanm_encoder(b, x0, {d, 0, geo.n_heads, geo.head_dim, total, geo.fsmn_kernel, kNormEps, rt.flash_attention}, rt.sanm, states);
    // Shaped as vocab_size rows of d weights, so that multiplying by one d-wide output row gives
    // vocab_size logits.
    ggml_tensor* head = b.reshape_2d(rt.ctc_head_weight, d, geo.vocab_size, "ctc_head_reshape");
    return {lfr, ids, positions, nn::linear(b, x, {head, rt.ctc_head_bias, false, "ctc_head_matmul", "ctc_head_bias"})};
}

std::unexpected<EE> failed(const nn::GraphBuilder& b) {
    // Call this only once the builder holds an error: status().error() is read here without a
    // check.
    const LabelledGraphError e = b.status().error();
    return std::unexpected(EE::graph_build(e.label, e.error));
}

// The request's three inputs, into the graph `b` builds or fills.
void upload_inputs(nn::GraphBuilder& b, const SenseVoiceSessionTensors& t, const SenseVoiceEncoderInput& input) {
    std::vector<float> host_positions(input.prompt_ids.size() + input.frames);
    // Positions count from 1 and run on across prompts and frames: 4 prompts and 3 frames give 1
    // to 7, and the first frame gets 5.
    for (std::uint64_t row = 0; row < host_positions.size(); ++row) host_positions[row] = static_cast<float>(row + 1);
    b.upload_f32(t.lfr, input.lfr, "upload_lfr", "upload_lfr");
    b.upload_i32(t.prompt_ids, input.prompt_ids, "upload_prompt_ids", "upload_prompt_ids");
    b.upload_f32(t.positions, host_positions, "upload_positions", "upload_positions");
}

ShapeKey session_key(std::uint64_t frames, std::uint64_t prompts) {
    ShapeKey key{};
    // Both counts belong in the key because the total alone is ambiguous: 4 prompts with 10 frames
    // and 5 with 9 both make 14 rows, yet their input tensors differ in size.
    const std::uint64_t parts[4] = {frames, prompts, frames + prompts, 0};
    std::memcpy(key.data(), parts, sizeof parts);
    return key;
}

// The tensors of the installed session's graph for this shape, built and allocated when the shape is new.
std::expected<SenseVoiceSessionTensors, EE> session_graph(SenseVoiceEncoderRuntime& rt, std::uint64_t frames, std::uint64_t prompts) {
    auto session = reuse_same_shape_session(*rt.runner, rt.session, session_key(frames, prompts));
    // A reused session is not enough by itself: if an earlier build on it failed, the pointers are
    // empty and the graph has to be built again.
    if (session && session->reused && rt.session_tensors) return *rt.session_tensors;
    // Cleared ahead of the error return and the build, so a failure from here on cannot leave
    // pointers into a graph that was replaced.
    rt.session_tensors.reset();
    if (!session) return std::unexpected(EE::graph_build("same_shape_session", session.error()));
    // Counts attempts, so a build that then fails at output placement is included.
    ++rt.graph_builds;
    nn::GraphBuilder b(session->session->graph());
    const SenseVoiceSessionTensors built = build_sensevoice_encoder_graph(rt, b, frames, prompts, nullptr);
    const OutputRequest output{built.logits, 0};  // read back in rows by the caller
    if (!nn::place_outputs(b, {&output, 1}, {"set_encoder_output", nullptr, "prepare_outputs"}, {})) return failed(b);
    rt.session_tensors = built;
    return built;
}

// The request's shape against the runtime, logits included.
std::expected<void, EE> check_encoder_input(const SenseVoiceEncoderRuntime& rt, const SenseVoiceEncoderInput& input) {
    const SenseVoiceGeometry& geo = rt.geometry;
    auto shape = [](std::string message) { return std::unexpected(EE::shape(std::move(message))); };
    // The modulo and the division below need a nonzero feature_dim; building the runtime enforces
    // that by refusing widths under 4.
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
    // The tap route multiplies vocab_size by the row count without a check, so the product is
    // shown to fit here first.
    if (__builtin_mul_overflow(geo.vocab_size, input.prompt_ids.size() + input.frames, &count)) return shape("SenseVoice logits size overflowed");
    return {};
}

// The request checked and its inputs uploaded to the session graph of its shape: that graph.
std::expected<RunnerGraph*, EE> uploaded_session(SenseVoiceEncoderRuntime& rt, const SenseVoiceEncoderInput& input) {
    FirstFailure<EE> run;
    run.take([&] { return check_encoder_input(rt, input); });
    const SenseVoiceSessionTensors tensors = run.take([&] { return session_graph(rt, input.frames, input.prompt_ids.size()); });
    if (!run) return std::move(run).failure();
    // A second builder over the session's graph, used just to fill the inputs; the tensors were
    // created by session_graph, either now or for an earlier request of this shape.
    nn::GraphBuilder b(rt.session.session->graph());
    upload_inputs(b, tensors, input);
    if (!b) return failed(b);
    return &b.graph();
}

}  // namespace

std::expected<SenseVoiceLogits, SenseVoiceEncoderError> compute_sensevoice_encoder(SenseVoiceEncoderRuntime& rt,
                                                                                   const SenseVoiceEncoderInput& input,
                                                                                   SenseVoiceEncoderTaps* taps) {
    const std::uint64_t frames = input.frames, prompts = input.prompt_ids.size(), total = prompts + frames;

    if (taps == nullptr) {
        auto session = uploaded_session(rt, input);
        if (!session) return std::unexpected(session.error());
        // A successful uploaded_session implies that session_tensors is set, so it is dereferenced
        // without a test.
        auto computed = compute_row_partitioned_output(**session, rt.session_tensors->logits, total, rt.geometry.vocab_size);
        if (!computed) return std::unexpected(EE::graph_execution(computed.error().to_string()));
        return SenseVoiceLogits{std::move(computed->values), total, std::move(computed->evidence)};
    }

    // Block outputs make a graph of their own, outside the session.
    if (auto checked = check_encoder_input(rt, input); !checked) return std::unexpected(checked.error());
    auto computed = nn::read_back_once(*rt.runner, {"set_output_logits", "set_output_tap", nullptr}, [&](nn::GraphBuilder& b) {
        std::vector<ggml_tensor*> states;
        const SenseVoiceSessionTensors built = build_sensevoice_encoder_graph(rt, b, frames, prompts, &states);
        // This runs after the build lambda has returned, so `built`, a local there, is captured by
        // value; `input` belongs to the outer call and can be a reference.
        const auto upload = [&input, built](nn::GraphBuilder& inputs) { upload_inputs(inputs, built, input); };
        return nn::ReadBackGraph{{built.logits, rt.geometry.vocab_size * total}, std::move(states), rt.geometry.d_model * total, {}, upload};
    });
    if (!computed) return std::unexpected(nn::stage_error<EE>(computed.error()));
    // Written only on success, so a failed run leaves the caller's taps as they were. The evidence
    // list stays empty on this route.
    taps->states = std::move(computed->taps);
    return SenseVoiceLogits{std::move(computed->result), total, {}};
}

std::expected<std::uint64_t, SenseVoiceEncoderError> stream_sensevoice_encoder_rows(SenseVoiceEncoderRuntime& rt,
                                                                                const SenseVoiceEncoderInput& input,
                                                                                const SenseVoiceRowVisitor& visit) {
    const std::uint64_t total = input.prompt_ids.size() + input.frames;
    auto session = uploaded_session(rt, input);
    if (!session) return std::unexpected(session.error());
    std::optional<std::string> refusal;
    auto rows = [&](std::uint64_t row, std::span<const float> values) {
        // The text is kept outside the callback, which can only answer whether to go on; false
        // asks the reader to stop.
        refusal = visit(row, values);
        return !refusal;
    };
    auto read = compute_output_rows_chunked(**session, rt.session_tensors->logits, total, rt.geometry.vocab_size, kSenseVoiceRowChunkBytes, rows);
    // A read error is reported ahead of a refusal, so a visitor's text reaches the caller only
    // when the read itself returned success.
    if (!read) return std::unexpected(EE::graph_execution(read.error().to_string()));
    if (refusal) return std::unexpected(EE::shape(std::move(*refusal)));
    return total;
}

}  // namespace vestral::models::sensevoice
