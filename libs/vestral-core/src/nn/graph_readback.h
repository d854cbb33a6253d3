#pragma once
// A built graph's outputs read back once: each marked (the first under its own label, the rest
// under the taps' label), the graph allocated for them without step buffers, the f32 inputs
// uploaded and the graph computed. The allocator reuses the memory of tensors no longer read, so
// the working set is a layer's live tensors; a step buffer would hold every tensor of every layer.
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ggml_runtime/graph_compute.h"
#include "nn/labelled.h"

namespace vestral::nn {

struct ReadBackLabels {
    const char* result;   // marking the first output
    const char* tap;      // marking the outputs after it
    const char* prepare;  // allocating the graph; with none its compute places it in step buffers
};

// A build or upload step failed (with its label), or else the compute did.
struct ReadBackError {
    std::optional<LabelledGraphError> step;
    ggml_runtime::GgmlCpuGraphError compute{};
};

// The marking, allocation and uploads alone, for a caller that computes the graph itself; false once
// the builder has failed.
bool place_outputs(GraphBuilder& b, std::span<const ggml_runtime::OutputRequest> outputs, const ReadBackLabels& labels,
                   std::span<const ggml_runtime::GraphUpload> uploads);

// The values of `outputs`, in their order, or the builder's first failure.
std::expected<std::vector<std::vector<float>>, ReadBackError> read_back_outputs(GraphBuilder& b, std::span<const ggml_runtime::OutputRequest> outputs,
                                                                                const ReadBackLabels& labels,
                                                                                std::span<const ggml_runtime::GraphUpload> uploads);

}  // namespace vestral::nn
