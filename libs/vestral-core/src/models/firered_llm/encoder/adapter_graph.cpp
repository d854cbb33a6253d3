/*
 * Checks a block of encoder rows, stacks its frames and runs them through the adapter's two linear
 * layers in a graph built for that call. The runtime is built once beforehand: it holds the
 * runner, the loaded weights and four tensor pointers into those weights, which each run then
 * reads. All size arithmetic is settled before the graph is declared, so the reshape and the
 * upload rely on the checked shape.
 */
#include "models/firered_llm/encoder/adapter_graph.h"

#include <fmt/format.h>

#include "common/first_failure.h"
#include "decoding/row_scan.h"
#include "execution/weight_placement.h"
#include "ggml_runtime/graph_builder.h"
#include "models/firered_aed/runtime/runner_options.h"
#include "nn/ffn.h"
#include "nn/graph_run.h"

namespace vestral::models::firered_llm {

using namespace ggml_runtime;
using E = FireRedLlmAdapterError;
using K = FireRedLlmAdapterError::Kind;

namespace {

constexpr std::uint64_t kAdapterNodes = 32768;

// The frames stacked k at a time: d_model·k values per output frame, over the frames used.
struct AdapterShape {
    std::uint64_t stacked, out_frames, used_frames, used_values;
};

// The request's refusals, in their order.
std::expected<AdapterShape, E> check_adapter_request(std::span<const float> rows, std::uint64_t frame_count, std::uint64_t d_model,
                                                     std::uint64_t downsample_rate, std::uint64_t llm_dim) {
    // Sizes are computed first and judged afterwards, so a request with several problems reports
    // the first in the order of the returns below. No frames with no values counts as a matching
    // shape here and is refused later as zero output frames.
    std::uint64_t count = 0;
    const bool rows_fit = !__builtin_mul_overflow(frame_count, d_model, &count) && count == rows.size();
    // Raising a rate of 0 to 1 keeps the division below defined and makes each frame its own row.
    const std::uint64_t k = std::max<std::uint64_t>(downsample_rate, 1);
    // Rounding down drops the incomplete last group. With 7 frames of width 512 and k = 2: 3
    // output frames, 6 used frames, 1024 values per stacked row and 3072 used values.
    const std::uint64_t out_frames = frame_count / k;
    std::uint64_t stacked = 0, used_frames = 0, used_values = 0, out_values = 0;
    // The chain stops at the first overflow and leaves the later sizes at 0, so none of them may
    // be used until `overflowed` has been ruled out. The last product is not returned; it only
    // refuses an output whose value count would not fit 64 bits.
    const bool overflowed = __builtin_mul_overflow(d_model, k, &stacked) || __builtin_mul_overflow(out_frames, k, &used_frames) ||
                            __builtin_mul_overflow(used_frames, d_model, &used_values) || __builtin_mul_overflow(llm_dim, out_frames, &out_values);
    if (!rows_fit) return std::unexpected(E{K::EncoderRowsShape, {}, {}, frame_count, d_model, rows.size()});
    if (!decoding::row_all_finite(rows)) return std::unexpected(E{K::NonFinite});
    if (frame_count < k) return std::unexpected(E{K::ZeroOutputFrames, {}, {}, frame_count, k});
    if (overflowed) return std::unexpected(E{K::ShapeOverflow});
    return AdapterShape{stacked, out_frames, used_frames, used_values};
}

}  // namespace

// Keeps the stage apart from the text because the runtime message prints both, while a graph
// execution error has only its text.
E E::graph_build(std::string stage, const GgmlCpuGraphError& error) { return {K::RuntimeFailed, std::move(stage), error.to_string()}; }

E E::graph_execution(std::string text) { return {K::GraphExecution, {}, std::move(text)}; }

std::string FireRedLlmAdapterError::to_string() const {
    switch (kind) {
        case K::RuntimeFailed: return fmt::format("firered-llm adapter runtime failed at '{}': {}", stage, text);
        case K::MissingTensor: return fmt::format("firered-llm adapter is missing tensor '{}'", text);
        case K::EncoderRowsShape:
            return fmt::format("firered-llm adapter encoder rows shape is invalid: frame_count={} encoder_d_model={} values_len={}", a, b, c);
        case K::ZeroOutputFrames: return fmt::format("firered-llm adapter has zero output frames (frame_count={} < downsample_rate={})", a, b);
        case K::GraphExecution: return fmt::format("firered-llm adapter graph execution failed: {}", text);
        case K::NonFinite: return "firered-llm adapter output contains non-finite values";
        // Leaves the switch for the return below, which also gives the function a value on every
        // path.
        case K::ShapeOverflow: break;
    }
    return "firered-llm adapter shape overflowed";
}

GraphRunnerOptions firered_llm_adapter_runner_options(GraphBackendKind placement) {
    return ggml_runtime::wide_stage_runner_options(placement, kAdapterNodes, ggml_runtime::ScopedPlacement::Kept);
}

std::expected<std::unique_ptr<FireRedLlmAdapterRuntime>, FireRedLlmAdapterError> build_firered_llm_adapter_runtime(const RuntimeSource& source,
                                                                                                                 const GraphRunnerOptions& options) {
    auto rt = std::make_unique<FireRedLlmAdapterRuntime>();
    FirstFailure<E> run;
    // Fills the weight set and the runner together; a failure is recorded in `run`, which carries
    // it to the final result.
    open_weight_runner(run, rt->runner, rt->loaded, options, &source, &E::graph_build);
    const std::pair<ggml_tensor**, const char*> names[] = {{&rt->linear1_weight, "adapter.linear1.weight"},
                                                           {&rt->linear1_bias, "adapter.linear1.bias"},
                                                           {&rt->linear2_weight, "adapter.linear2.weight"},
                                                           {&rt->linear2_bias, "adapter.linear2.bias"}};
    // The slots are plain pointers into the loaded set and own nothing, so they are valid only as
    // long as `rt->loaded` lives. A missing tensor is reported by its name.
    for (auto [slot, name] : names) *slot = bind_loaded(run, rt->loaded.get(), name, [](const std::string& missing) { return E{K::MissingTensor, {}, missing}; });
    return std::move(run).result(std::move(rt));
}

std::expected<std::unique_ptr<FireRedLlmAdapterRuntime>, FireRedLlmAdapterError> build_firered_llm_adapter_runtime(const RuntimeSource& source,
                                                                                                                 GraphBackendKind placement) {
    return build_firered_llm_adapter_runtime(source, firered_llm_adapter_runner_options(placement));
}

std::expected<FireRedLlmAdapterOutput, FireRedLlmAdapterError> run_firered_llm_adapter_graph(FireRedLlmAdapterRuntime& rt, std::span<const float> rows,
                                                                                          std::uint64_t frame_count, std::uint64_t d_model,
                                                                                          std::uint64_t downsample_rate, std::uint64_t llm_dim) {
    // `llm_dim` takes part only in this check; the width of the result comes from the linear2
    // weight.
    auto shape = check_adapter_request(rows, frame_count, d_model, downsample_rate, llm_dim);
    if (!shape) return std::unexpected(std::move(shape.error()));
    const auto [stacked, out_frames, used_frames, used_values] = *shape;
    auto computed = nn::compute_graph_once(*rt.runner, [&](GraphBuilder& b) {
        ggml_tensor* x = nn::declare_input(b, GGML_TYPE_F32, {d_model, used_frames}, "firered_llm_adapter_enc_rows", "ggml_new_tensor_2d(enc_rows)",
                                          "ggml_set_input(enc_rows)");
        // ggml's first dimension is the contiguous one, so frames lie one after another and k of
        // them already form one stacked row. Both shapes hold the same number of values, as
        // used_frames is out_frames · k: 512 × 6 is read as 1024 × 3.
        ggml_tensor* stack = b.reshape_2d(x, stacked, out_frames, "ggml_reshape_2d(adapter_stack)");
        ggml_tensor* y = nn::mlp(b, stack, {rt.linear1_weight, rt.linear1_bias, false, "ggml_mul_mat(adapter_linear1)", "ggml_add(adapter_linear1_bias)"},
                                 nn::FfnActivation::Relu, "ggml_relu(adapter)",
                                 {rt.linear2_weight, rt.linear2_bias, false, "ggml_mul_mat(adapter_linear2)", "ggml_add(adapter_linear2_bias)"});
        // The upload is cut to the used values to match the declared input exactly; the dropped
        // trailing frames never reach the graph.
        return nn::GraphOnce{.outputs = {y}, .uploads = {{x, rows.first(used_values), "firered_llm_adapter_enc_rows", "ggml_set_f32_slice(enc_rows)"}},
                             .result_label = "ggml_set_output(adapter)", .prepare_label = "ggml_prepare_outputs(adapter)"};
    });
    if (!computed) return std::unexpected(nn::stage_error<E>(computed.error()));
    std::vector<float> values = computed->next();
    // Finite input can still overflow in the matrix products, so the result is scanned before it
    // is handed on to the language model.
    if (!decoding::row_all_finite(values)) return std::unexpected(E{K::NonFinite});
    return FireRedLlmAdapterOutput{std::move(values), out_frames};
}

}  // namespace vestral::models::firered_llm
