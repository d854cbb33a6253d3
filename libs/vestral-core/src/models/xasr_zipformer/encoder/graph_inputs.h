#pragma once
// The f32 inputs of one encoder graph: created while the graph is built, each with the host
// values it receives, uploaded together before the compute.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ggml_runtime/graph_builder.h"

namespace vestral::models::xasr_zipformer {

struct XasrGraphInputs {
    struct Pending {
        ggml_tensor* tensor;
        std::vector<float> values;
        std::string name;
    };
    std::vector<Pending> pending;

    // A new input tensor of up to four extents (first fastest) that will hold `values`.
    ggml_tensor* add(ggml_runtime::GraphBuilder& b, std::vector<std::uint64_t> dims, std::vector<float> values, const char* name);
    std::expected<void, ggml_runtime::GgmlCpuGraphError> upload(ggml_runtime::RunnerGraph& graph) const;
    // Only the inputs at these positions.
    std::expected<void, ggml_runtime::GgmlCpuGraphError> upload(ggml_runtime::RunnerGraph& graph, std::span<const std::size_t> only) const;
};

}  // namespace vestral::models::xasr_zipformer
