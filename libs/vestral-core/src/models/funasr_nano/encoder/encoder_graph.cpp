#include "models/funasr_nano/encoder/encoder_graph.h"

#include <fmt/format.h>

#include <utility>

#include "ggml_runtime/graph_compute.h"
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
    // The session (the runner graph) closes when it leaves scope, on every path.
    auto started = start_graph(*rt.runner);
    if (!started) return std::unexpected(EE::graph_execution(std::move(started.error())));
    RunnerGraph& g = *started;
    nn::GraphBuilder b(g);
    ggml_tensor* input = nn::declare_input(b, GGML_TYPE_F32, {cols, rows}, "funasr_nano_input", "new_input", "set_input");
    std::vector<ggml_tensor*> states;
    const nn::SanmBlockConfig config{geo.d_model, 0, geo.n_heads, geo.head_dim, rows, geo.fsmn_kernel, kNormEps, false};
    // The hidden rows, then each layer's output when asked for.
    std::vector<ggml_tensor*> roots{nn::sanm_encoder(b, input, config, rt.sanm, layer_states ? &states : nullptr)};
    roots.insert(roots.end(), states.begin(), states.end());
    for (ggml_tensor* root : roots) b.set_output(root, "set_output_hidden");
    b.check("prepare_outputs", [&](RunnerGraph& graph) { return allocate_runner_graph(graph, roots, false); });
    b.upload_f32(input, data, "funasr_nano_input", "upload_input");
    if (auto ok = b.status(); !ok) return std::unexpected(EE::graph_build(ok.error().label, ok.error().error));
    std::uint64_t out_count = 0;
    if (__builtin_mul_overflow(rows, geo.d_model, &out_count)) return std::unexpected(EE::shape("hidden state overflow"));
    std::vector<OutputRequest> requests;
    for (ggml_tensor* root : roots) requests.push_back({root, out_count});
    auto computed = compute_graph_outputs_f32(g, requests);
    if (!computed) return std::unexpected(EE::graph_execution(computed.error().to_string()));
    if (layer_states) layer_states->assign(std::make_move_iterator(computed->values.begin() + 1), std::make_move_iterator(computed->values.end()));
    return EncoderHiddenStates{std::move(computed->values[0]), rows, geo.d_model};
}

}  // namespace vestral::models::funasr_nano
