#include "models/xasr_zipformer/encoder/graph_inputs.h"

#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"

namespace vestral::models::xasr_zipformer {

ggml_runtime::Labelled<ggml_runtime::TensorHandle> XasrGraphInputs::add(ggml_runtime::RunnerGraph& graph, std::vector<std::uint64_t> dims,
                                                                       std::vector<float> values, const char* name) {
    dims.resize(4, 1);
    auto tensor = ggml_runtime::runner_new_tensor_4d(graph, GGML_TYPE_F32, dims[0], dims[1], dims[2], dims[3], name);
    if (!tensor) return std::unexpected(ggml_runtime::LabelledGraphError{name, std::move(tensor.error())});
    if (auto ok = ggml_runtime::entry_checks(graph, "ggml_set_input"); !ok) return std::unexpected(ggml_runtime::LabelledGraphError{name, ok.error()});
    ggml_set_input(tensor->tensor);
    pending.push_back({tensor->tensor, std::move(values), name});
    return *tensor;
}

std::expected<void, ggml_runtime::GgmlCpuGraphError> XasrGraphInputs::upload(ggml_runtime::RunnerGraph& graph) const {
    for (const Pending& p : pending) {
        if (auto ok = ggml_runtime::upload_f32_input(graph, p.tensor, p.values, p.name.c_str()); !ok) return ok;
    }
    return {};
}

std::expected<void, ggml_runtime::GgmlCpuGraphError> XasrGraphInputs::upload(ggml_runtime::RunnerGraph& graph, std::span<const std::size_t> only) const {
    for (std::size_t i : only) {
        const Pending& p = pending[i];
        if (auto ok = ggml_runtime::upload_f32_input(graph, p.tensor, p.values, p.name.c_str()); !ok) return ok;
    }
    return {};
}

}  // namespace vestral::models::xasr_zipformer
