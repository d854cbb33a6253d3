#include "models/funasr_nano/encoder/encoder_graph.h"

#include <fmt/format.h>

#include <utility>

#include "nn/graph_run.h"
#include "nn/sanm.h"

namespace vestral::models::funasr_nano {

using namespace ggml_runtime;
using EE = FunasrNanoEncoderError;

namespace {

constexpr float kNormEps = 1e-5f;

}  // namespace

std::expected<EncoderHiddenStates, FunasrNanoEncoderError> run_funasr_nano_encoder_graph(FunasrNanoEncoderRuntime& rt, std::span<const float> data,
                                                                                       std::uint64_t rows, std::uint64_t cols,
                                                                                       std::vector<std::vector<float>>* layer_states) {
    const FunasrNanoEncoderGeometry& geo = rt.geometry;
    std::uint64_t count = 0;
    if (cols != geo.feature_dim || __builtin_mul_overflow(rows, cols, &count) || count != data.size()) {
        return std::unexpected(EE::shape(fmt::format("encoder input {}x{} does not match feature dim {}", rows, cols, geo.feature_dim)));
    }
    std::uint64_t out_count = 0;
    if (__builtin_mul_overflow(rows, geo.d_model, &out_count)) return std::unexpected(EE::shape("hidden state overflow"));
    // The session (the runner graph) closes when it leaves scope, on every path.
    auto started = start_graph(*rt.runner);
    if (!started) return std::unexpected(EE::graph_execution(std::move(started.error())));
    nn::GraphBuilder b(*started);
    ggml_tensor* input = nn::declare_input(b, GGML_TYPE_F32, {cols, rows}, "funasr_nano_input", "new_input", "set_input");
    std::vector<ggml_tensor*> states;
    const nn::SanmBlockConfig config{geo.d_model, 0, geo.n_heads, geo.head_dim, rows, geo.fsmn_kernel, kNormEps, false};
    // The hidden rows, then each layer's output when asked for.
    std::vector<OutputRequest> roots{{nn::sanm_encoder(b, input, config, rt.sanm, layer_states ? &states : nullptr), out_count}};
    for (ggml_tensor* s : states) roots.push_back({s, out_count});
    const GraphUpload upload{input, data, "funasr_nano_input", "upload_input"};
    auto computed = nn::read_back_outputs(b, roots, {"set_output_hidden", "set_output_hidden", "prepare_outputs"}, {&upload, 1});
    if (!computed && computed.error().step) return std::unexpected(EE::graph_build(computed.error().step->label, computed.error().step->error));
    if (!computed) return std::unexpected(EE::graph_execution(computed.error().compute.to_string()));
    if (layer_states) layer_states->assign(std::make_move_iterator(computed->begin() + 1), std::make_move_iterator(computed->end()));
    return EncoderHiddenStates{std::move(computed->front()), rows, geo.d_model};
}

}  // namespace vestral::models::funasr_nano
