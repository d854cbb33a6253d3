/*
 * Pairs each graph input with the host values it will receive, in the order of the add calls, then
 * sends all or a chosen few to the built graph, stopping at the first failed upload.
 */
#include "models/xasr_zipformer/encoder/graph_inputs.h"

#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"

namespace vestral::models::xasr_zipformer {

ggml_tensor* XasrGraphInputs::add(ggml_runtime::GraphBuilder& b, std::vector<std::uint64_t> dims, std::vector<float> values, const char* name) {
    dims.resize(4, 1);
    ggml_tensor* tensor = b.new_tensor(GGML_TYPE_F32, {dims[0], dims[1], dims[2], dims[3]}, name, name);
    b.set_input({tensor}, name);
    // Skipped once the builder has failed, so the tensor is returned but has no position here.
    if (b) pending.push_back({tensor, std::move(values), name});
    return tensor;
}

std::expected<void, ggml_runtime::GgmlCpuGraphError> XasrGraphInputs::upload(ggml_runtime::RunnerGraph& graph) const {
    for (const Pending& p : pending) {
        if (auto ok = ggml_runtime::upload_f32_input(graph, p.tensor, p.values, p.name.c_str()); !ok) return ok;
    }
    return {};
}

std::expected<void, ggml_runtime::GgmlCpuGraphError> XasrGraphInputs::upload(ggml_runtime::RunnerGraph& graph, std::span<const std::size_t> only) const {
    // Positions count the add calls from zero and must be below pending.size().
    for (std::size_t i : only) {
        const Pending& p = pending[i];
        if (auto ok = ggml_runtime::upload_f32_input(graph, p.tensor, p.values, p.name.c_str()); !ok) return ok;
    }
    return {};
}

}  // namespace vestral::models::xasr_zipformer
