#include "models/funasr_nano/encoder/encoder_graph.h"

#include <fmt/format.h>

#include <utility>

#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "nn/norm.h"
#include "nn/sanm.h"

namespace vestral::models::funasr_nano {

using namespace ggml_runtime;
using EE = FunasrNanoEncoderError;

namespace {

constexpr float kNormEps = 1e-5f;

std::unexpected<EE> fail_at(const char* stage, GgmlCpuGraphError e) { return std::unexpected(EE::graph_build(stage, std::move(e))); }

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
    ggml_tensor* input = b.new_tensor(GGML_TYPE_F32, {cols, rows}, "funasr_nano_input", "new_input");
    b.set_input({input}, "set_input");
    std::vector<ggml_tensor*> states;
    const nn::SanmBlockConfig config{geo.d_model, 0, geo.n_heads, geo.head_dim, rows, geo.fsmn_kernel, kNormEps, false};
    ggml_tensor* x = nn::sanm_encoder(b, input, config, rt.sanm, &states);
    b.set_output(x, "set_output_hidden");
    if (layer_states) {
        for (ggml_tensor* s : states) b.set_output(s, "set_output_hidden");
    }
    std::vector<ggml_tensor*> roots{x};
    if (layer_states) roots.insert(roots.end(), states.begin(), states.end());
    b.check("prepare_outputs", [&](RunnerGraph& graph) { return allocate_runner_graph(graph, roots, false); });
    if (auto ok = b.status(); !ok) return fail_at(ok.error().label, ok.error().error);
    if (auto ok = upload_f32_input(g, input, data, "upload_input"); !ok) return fail_at("upload_input", ok.error());
    std::uint64_t out_count = 0;
    if (__builtin_mul_overflow(rows, geo.d_model, &out_count)) return std::unexpected(EE::shape("hidden state overflow"));
    std::vector<OutputRequest> requests{{x, out_count}};
    if (layer_states) {
        for (ggml_tensor* s : states) requests.push_back({s, out_count});
    }
    auto computed = compute_graph_outputs_f32(g, requests);
    if (!computed) return std::unexpected(EE::graph_execution(computed.error().to_string()));
    if (layer_states) layer_states->assign(std::make_move_iterator(computed->values.begin() + 1), std::make_move_iterator(computed->values.end()));
    return EncoderHiddenStates{std::move(computed->values[0]), rows, geo.d_model};
}

}  // namespace vestral::models::funasr_nano
