#include "models/wav2vec2_ctc/encoder/graph_run.h"

#include "ggml_runtime/input_upload.h"

namespace vestral::models::wav2vec2_ctc {

using namespace ggml_runtime;

Wav2Vec2CtcEncoderError encoder_graph_failure(const nn::LabelledGraphError& e) {
    return {Wav2Vec2CtcEncoderError::Kind::Graph, e.label, e.error.to_string()};
}

ggml_tensor* new_graph_input(nn::GraphBuilder& b, std::uint64_t ne0, std::uint64_t ne1, const char* name, const InputLabels& labels) {
    ggml_tensor* made = b.new_tensor(GGML_TYPE_F32, {ne0, ne1}, name, labels.create);
    b.set_input({made}, labels.mark);
    return made;
}

namespace {

std::expected<std::vector<std::vector<float>>, Wav2Vec2CtcEncoderError> compute_encoder_graph(nn::GraphBuilder& b, std::span<const OutputRequest> outputs,
                                                                                            std::span<const ggml_runtime::GraphUpload> inputs) {
    std::vector<ggml_tensor*> roots;
    for (const OutputRequest& r : outputs) {
        b.set_output(r.tensor, "set_output");
        roots.push_back(r.tensor);
    }
    // Inputs are uploaded once placed: the allocator reuses the memory of tensors no longer read.
    b.check("prepare_outputs", [&](RunnerGraph& g) { return allocate_runner_graph(g, roots, false); });
    if (auto ok = b.status(); !ok) return std::unexpected(encoder_graph_failure(ok.error()));
    for (const ggml_runtime::GraphUpload& in : inputs) {
        if (auto ok = upload_f32_input(b.graph(), in.tensor, in.values, in.name); !ok) return std::unexpected(encoder_graph_failure({in.label, ok.error()}));
    }
    auto computed = compute_graph_outputs_f32(b.graph(), outputs);
    if (!computed) return std::unexpected(Wav2Vec2CtcEncoderError{Wav2Vec2CtcEncoderError::Kind::Execution, {}, computed.error().to_string()});
    return std::move(computed->values);
}

}  // namespace

std::expected<std::vector<std::vector<float>>, Wav2Vec2CtcEncoderError> run_encoder_graph(Wav2Vec2CtcRuntime& rt,
                                                                                        const std::function<ggml_runtime::GraphIo(nn::GraphBuilder&)>& build) {
    auto started = start_graph(*rt.runner);
    if (!started) return std::unexpected(Wav2Vec2CtcEncoderError{Wav2Vec2CtcEncoderError::Kind::Execution, {}, started.error()});
    nn::GraphBuilder b(*started);
    const ggml_runtime::GraphIo io = build(b);
    return compute_encoder_graph(b, io.outputs, io.uploads);
}

}  // namespace vestral::models::wav2vec2_ctc
