#pragma once
// A graph opened on a runner and built on inputs declared from a table: its outputs are marked
// (and allocated, when asked) before the inputs are filled from i32, f16-bit or f32 values, so a
// failed allocation is not reported as a failed upload. The graph comes back ready to compute.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <variant>
#include <vector>

#include "nn/graph_once.h"

namespace vestral::nn {

// An input's tensor name (it goes into a refused upload) and the labels it is created, marked and
// filled under.
struct GraphInputNames {
    const char *name, *create, *mark, *upload;
};

// One input: its shape, its texts and the values it is filled from, whose element type is the tensor's.
struct GraphInput {
    std::vector<uint64_t> dims;
    GraphInputNames names;
    std::variant<std::span<const int32_t>, std::span<const uint16_t>, std::span<const float>> values;
};

// The label the outputs are marked under, and the one they are allocated under before the
// uploads (none: the compute allocates them).
struct GraphOutputLabels {
    const char* output;
    const char* prepare;
};

struct FilledGraph {
    ggml_runtime::RunnerGraph graph;
    std::vector<ggml_tensor*> outputs;  // in the order the build named them
};

// `build` adds the nodes on the declared inputs (in the table's order) and returns the outputs.
// Failures: opening the graph (Start), a build step (Build) or an upload (Upload).
std::expected<FilledGraph, GraphOnceError> build_graph_on_inputs(
    ggml_runtime::GgmlGraphRunner& runner, const GraphOutputLabels& labels, std::span<const GraphInput> inputs,
    const std::function<std::vector<ggml_tensor*>(GraphBuilder&, std::span<ggml_tensor* const>)>& build);

}  // namespace vestral::nn
