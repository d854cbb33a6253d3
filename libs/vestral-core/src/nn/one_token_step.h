#pragma once
// The one-token decoder step graph a decode keeps across its steps: built once over a decoder's
// resident self-attention planes and cross caches, it takes per sequence one token, the cache row
// its key and value go to, its position and a mask over the planes' rows; each step uploads those
// and computes the same graph again.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "ggml_runtime/cpu_graph.h"
#include "ggml_runtime/device_top1.h"
#include "nn/labelled.h"

namespace vestral::nn {

// The name an upload gives its tensor and the stage a refused upload is reported under.
struct OneTokenUpload {
    const char* name;
    const char* stage;
};

// The texts one input carries into a failure: its tensor's name, the creation and input-mark
// labels, and its upload's.
struct OneTokenInputLabels {
    const char* name;
    const char* create;
    const char* mark;
    OneTokenUpload upload;
};

// The family's texts for the graph (its error texts name these, so the family gives them).
struct OneTokenGraphLabels {
    const char* session;
    OneTokenInputLabels token, row, position, mask;
    const char* top1;
    const char* output;
    const char* prepare;
};

// The family's texts for one step's uploads: a batched step may name them apart from a single one.
struct OneTokenUploadLabels {
    OneTokenUpload token, row, position, mask;
    const char* mask_values;  // a refused mask
};

inline constexpr uint64_t kOneTokenStepNodes = 16384;

// How the graph is planned, once: its output a side-effect root in a step buffer, or the output
// allocated as the runner allocates its graphs (through its scheduler when it has one).
enum class OneTokenPrepare : uint8_t { SideEffectRoot, RunnerAllocated };

struct OneTokenStepShape {
    uint64_t n_seq = 1;
    uint64_t positions = 0;  // rows of the self-attention planes the mask spans
    bool top1 = false;       // the graph ends in the argmax of one sequence's logits
    uint64_t nodes = kOneTokenStepNodes;  // the session's node capacity
    ggml_type mask_type = GGML_TYPE_F16;  // or F32, its hidden rows the lowest finite f32
    OneTokenPrepare prepare = OneTokenPrepare::SideEffectRoot;
    // The family's mark of the other caches the graph reads (their rows, or a generation).
    uint64_t cross = 0;
    bool operator==(const OneTokenStepShape&) const = default;
};

// i32 [S] token and position, i32 [1, 1, S, 1] row, [positions, 1, 1, S] mask of the shape's type.
struct OneTokenStepInputs {
    ggml_tensor* token;
    ggml_tensor* row;
    ggml_tensor* position;
    ggml_tensor* mask;
};

struct OneTokenStep {
    ggml_runtime::PersistentGraphSession session;
    OneTokenStepInputs inputs;
    ggml_tensor* logits;  // f32 [V, S]
    ggml_tensor* output;  // the logits, or the i32 argmax with top-1
    OneTokenStepShape shape;
    // An incomplete compute left the graph or its scheduler unusable: it must be built again.
    bool poisoned() const;
    // Not poisoned and built for `wanted`: the graph may be computed again.
    bool usable_for(const OneTokenStepShape& wanted) const;
};

// The session and the four inputs; the caller adds the decoder on the returned builder's graph.
std::expected<ggml_runtime::PersistentGraphSession, LabelledGraphError> open_one_token_step(ggml_runtime::GgmlGraphRunner& runner,
                                                                                          const OneTokenStepShape& shape,
                                                                                          const OneTokenGraphLabels& labels);
OneTokenStepInputs declare_one_token_inputs(GraphBuilder& b, const OneTokenStepShape& shape, const OneTokenGraphLabels& labels);
// The output (the argmax with top-1) marked as the graph's root and the graph prepared; the
// builder's first failure. The session moves into the step only after this: the builder holds its graph.
std::expected<ggml_tensor*, LabelledGraphError> finish_one_token_graph(GraphBuilder& b, ggml_tensor* logits, const OneTokenStepShape& shape,
                                                                       const OneTokenGraphLabels& labels);

// `chain(b, inputs)` adds the decoder and returns std::expected<ggml_tensor*, Error> of the logits;
// `to_error` turns a labelled graph failure into the family's Error.
template <class Error, class ToError, class Chain>
std::expected<OneTokenStep, Error> build_one_token_step(ggml_runtime::GgmlGraphRunner& runner, const OneTokenStepShape& shape,
                                                        const OneTokenGraphLabels& labels, ToError&& to_error, Chain&& chain) {
    auto session = open_one_token_step(runner, shape, labels);
    if (!session) return std::unexpected(to_error(session.error()));
    GraphBuilder b(session->graph());
    const OneTokenStepInputs inputs = declare_one_token_inputs(b, shape, labels);
    std::expected<ggml_tensor*, Error> logits = chain(b, inputs);
    if (!logits) return std::unexpected(std::move(logits.error()));
    auto output = finish_one_token_graph(b, *logits, shape, labels);
    if (!output) return std::unexpected(to_error(output.error()));
    return OneTokenStep{std::move(*session), inputs, *logits, *output, shape};
}

// `kept` stays when usable for `shape` and not `stale`; otherwise it goes before the new step is built.
template <class Error, class ToError, class Chain>
std::expected<void, Error> keep_one_token_step(std::optional<OneTokenStep>& kept, bool stale, ggml_runtime::GgmlGraphRunner& runner,
                                               const OneTokenStepShape& shape, const OneTokenGraphLabels& labels, ToError&& to_error, Chain&& chain) {
    if (kept && !stale && kept->usable_for(shape)) return {};
    kept.reset();
    auto step = build_one_token_step<Error>(runner, shape, labels, to_error, chain);
    if (!step) return std::unexpected(std::move(step.error()));
    kept.emplace(std::move(*step));
    return {};
}

// Why a step did not run: an input refused on upload, a mask that cannot be formed, or the compute.
struct OneTokenStepFailure {
    enum class Kind : uint8_t { Upload, Mask, Compute };
    Kind kind;
    LabelledGraphError error;  // the label is empty for the compute
};

// The failure as a stage's error: the compute as its execution's, a refused input as its build failure.
template <class StageError>
StageError stage_error(const OneTokenStepFailure& f) {
    if (f.kind == OneTokenStepFailure::Kind::Compute) return StageError::graph_execution(f.error.error.to_string());
    return StageError::graph_build(f.error.label, f.error.error);
}

// Per sequence its token, the row (also its position) and the rows its mask lets it see, uploaded
// into the graph's inputs; a family that times or checks the compute itself computes after this.
std::expected<void, OneTokenStepFailure> upload_one_token_inputs(OneTokenStep& step, std::span<const int32_t> tokens,
                                                                 std::span<const int32_t> rows, std::span<const uint64_t> visible,
                                                                 const OneTokenUploadLabels& labels);

// The inputs uploaded, then the top-1 id or the V·S logits.
std::expected<ggml_runtime::DeviceTop1Readback, OneTokenStepFailure> run_one_token_step(OneTokenStep& step, std::span<const int32_t> tokens,
                                                                                       std::span<const int32_t> rows,
                                                                                       std::span<const uint64_t> visible,
                                                                                       uint64_t vocab_size, const OneTokenUploadLabels& labels);

// The upload texts the graph was built with.
constexpr OneTokenUploadLabels one_token_upload_labels(const OneTokenGraphLabels& g, const char* mask_values) {
    return {g.token.upload, g.row.upload, g.position.upload, g.mask.upload, mask_values};
}

}  // namespace vestral::nn
