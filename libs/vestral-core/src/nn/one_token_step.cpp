/*
 * Declares the inputs of a one-token decoder graph, fixes its output and plan, and refills those
 * inputs before each compute. Opening, declaring and finishing run once in that order, with the
 * decoder added between the last two; uploading and reading back then run per step on the tensors
 * held in the step. A failure while building carries a graph label, and a failure while stepping
 * also carries a kind that tells a refused input from a failed compute.
 */
#include "nn/one_token_step.h"

#include <tuple>

#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "nn/masks.h"

namespace vestral::nn {

using namespace ggml_runtime;

namespace {

ggml_tensor* declare(GraphBuilder& b, ggml_type type, std::initializer_list<uint64_t> dims, const OneTokenInputLabels& labels) {
    return declare_input(b, type, dims, labels.name, labels.create, labels.mark);
}

std::unexpected<OneTokenStepFailure> refused(OneTokenStepFailure::Kind kind, const char* label, GgmlCpuGraphError e) {
    return std::unexpected(OneTokenStepFailure{kind, {label, std::move(e)}});
}

}  // namespace

// Either mark is enough, since the graph can be unusable by itself or through the scheduler it
// runs on.
bool OneTokenStep::poisoned() const {
    const RunnerGraph& g = session.graph();
    return g.poisoned || g.scheduler_poisoned();
}

// Shapes compare field by field, so a changed `cross` mark alone rejects the step even when its
// tensor sizes would stay the same.
bool OneTokenStep::usable_for(const OneTokenStepShape& wanted) const { return !poisoned() && shape == wanted; }

std::expected<PersistentGraphSession, LabelledGraphError> open_one_token_step(GgmlGraphRunner& runner, const OneTokenStepShape& shape,
                                                                             const OneTokenGraphLabels& labels) {
    auto session = open_persistent_graph_context(runner, graph_context_bytes(shape.nodes), shape.nodes, false);
    if (!session) return std::unexpected(LabelledGraphError{labels.session, std::move(session.error())});
    return std::move(*session);
}

OneTokenStepInputs declare_one_token_inputs(GraphBuilder& b, const OneTokenStepShape& s, const OneTokenGraphLabels& labels) {
    const uint64_t n = s.n_seq;
    OneTokenStepInputs in{};
    in.token = declare(b, GGML_TYPE_I32, {n}, labels.token);
    in.row = declare(b, GGML_TYPE_I32, {1, 1, n, 1}, labels.row);
    in.position = declare(b, GGML_TYPE_I32, {n}, labels.position);
    // Positions are the fastest axis, so each sequence's row is contiguous: 4 positions and 2
    // sequences make 8 values, the first 4 for sequence 0.
    in.mask = declare(b, s.mask_type, {s.positions, 1, 1, n}, labels.mask);
    return in;
}

std::expected<ggml_tensor*, LabelledGraphError> finish_one_token_graph(GraphBuilder& b, ggml_tensor* logits, const OneTokenStepShape& shape,
                                                                       const OneTokenGraphLabels& labels) {
    ggml_tensor* out = shape.top1 ? b.argmax_first(logits, labels.top1) : logits;
    b.set_output(out, labels.output);
    if (shape.prepare == OneTokenPrepare::RunnerAllocated) {
        b.check(labels.prepare, [&](RunnerGraph& g) { return allocate_runner_graph(g, std::span(&out, 1)); });
    } else {
        // The graph is computed again each step: its output is a root, its plan made once.
        b.side_effect(out, labels.output);
        b.check(labels.prepare, [](RunnerGraph& g) { return prepare_side_effect_graph(g); });
    }
    // The builder calls above are not checked one by one; this is where their first failure comes
    // out, so `out` must not be used before it.
    if (auto ok = b.status(); !ok) return std::unexpected(ok.error());
    return out;
}

std::expected<void, OneTokenStepFailure> upload_one_token_inputs(OneTokenStep& step, std::span<const int32_t> tokens, std::span<const int32_t> rows,
                                                                 std::span<const uint64_t> visible, const OneTokenUploadLabels& labels) {
    using Kind = OneTokenStepFailure::Kind;
    RunnerGraph& g = step.session.graph();
    // The row index is also the position: a token's key and value go to its position's row.
    const std::tuple<ggml_tensor*, std::span<const int32_t>, OneTokenUpload> indices[] = {
        {step.inputs.token, tokens, labels.token}, {step.inputs.row, rows, labels.row}, {step.inputs.position, rows, labels.position}};
    for (const auto& [tensor, values, upload] : indices) {
        if (auto ok = upload_i32_input(g, tensor, values, upload.name); !ok) return refused(Kind::Upload, upload.stage, std::move(ok.error()));
    }
    // The mask is formed afresh from `visible` on each upload. With 4 positions and a count of 2,
    // a sequence's row is 0x0000, 0x0000, 0xFC00, 0xFC00; the upload widens it if the input is
    // f32.
    auto mask = build_fixed_kv_attention_mask(step.shape.positions, visible);
    if (!mask) return refused(Kind::Mask, labels.mask_values, std::move(mask.error()));
    auto uploaded = upload_attention_mask(g, step.inputs.mask, *mask, labels.mask.name);
    if (!uploaded) return refused(Kind::Upload, labels.mask.stage, std::move(uploaded.error()));
    return {};
}

std::expected<DeviceTop1Readback, OneTokenStepFailure> run_one_token_step(OneTokenStep& step, std::span<const int32_t> tokens, std::span<const int32_t> rows,
                                                                          std::span<const uint64_t> visible, uint64_t vocab_size,
                                                                          const OneTokenUploadLabels& labels) {
    if (auto ok = upload_one_token_inputs(step, tokens, rows, visible, labels); !ok) return std::unexpected(std::move(ok.error()));
    // Top-1 covers one sequence, so the count is just the vocabulary; otherwise the logits of all
    // sequences are read, 200 values for a vocabulary of 100 and 2 sequences.
    const uint64_t count = step.shape.top1 ? vocab_size : vocab_size * step.shape.n_seq;
    auto read = read_device_top1_token(step.session.graph(), step.output, step.shape.top1, count);
    // The label stays empty because `stage_error` uses only the error's text for a compute
    // failure.
    if (!read) return refused(OneTokenStepFailure::Kind::Compute, "", std::move(read.error()));
    return std::move(*read);
}

}  // namespace vestral::nn
