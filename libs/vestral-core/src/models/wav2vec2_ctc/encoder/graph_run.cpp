#include "models/wav2vec2_ctc/encoder/graph_run.h"

#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/input_upload.h"

namespace vestral::models::wav2vec2_ctc {

using namespace ggml_runtime;

Wav2Vec2CtcEncoderError encoder_graph_failure(const nn::LabelledGraphError& e) {
    return {Wav2Vec2CtcEncoderError::Kind::Graph, e.label, e.error.to_string()};
}

nn::Labelled<nn::TensorHandle> transposed(RunnerGraph& g, ggml_tensor* x, const char* transpose, const char* cont) {
    VESTRAL_NN_STEP(t, nn::at(transpose, checked_transpose(g, x)));
    return nn::at(cont, checked_cont(g, t->tensor));
}

nn::Labelled<nn::TensorHandle> new_graph_input(RunnerGraph& g, std::uint64_t ne0, std::uint64_t ne1, const char* name, const InputLabels& labels) {
    VESTRAL_NN_STEP(made, nn::at(labels.create, runner_new_tensor_2d_f32(g, ne0, ne1, name)));
    if (auto ok = entry_checks(g, "ggml_set_input"); !ok) return std::unexpected(nn::LabelledGraphError{labels.mark, ok.error()});
    ggml_set_input(made->tensor);
    return *made;
}

std::expected<std::vector<std::vector<float>>, Wav2Vec2CtcEncoderError> compute_encoder_graph(RunnerGraph& g, std::span<const OutputRequest> outputs,
                                                                                            std::span<const GraphInput> inputs) {
    auto fail = [](const char* label, const GgmlCpuGraphError& e) { return std::unexpected(encoder_graph_failure({label, e})); };
    std::vector<ggml_tensor*> roots;
    for (const OutputRequest& r : outputs) {
        if (auto ok = checked_set_output(g, r.tensor); !ok) return fail("set_output", ok.error());
        roots.push_back(r.tensor);
    }
    // Inputs are uploaded once placed: the allocator reuses the memory of tensors no longer read.
    if (auto ok = allocate_runner_graph(g, roots, false); !ok) return fail("prepare_outputs", ok.error());
    for (const GraphInput& in : inputs) {
        if (auto ok = upload_f32_input(g, in.tensor, in.values, in.name); !ok) return fail(in.upload_label, ok.error());
    }
    auto computed = compute_graph_outputs_f32(g, outputs);
    if (!computed) return std::unexpected(Wav2Vec2CtcEncoderError{Wav2Vec2CtcEncoderError::Kind::Execution, {}, computed.error().to_string()});
    return std::move(computed->values);
}

}  // namespace vestral::models::wav2vec2_ctc
