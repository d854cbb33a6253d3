#pragma once
// A graph opened on a runner, built once and its outputs read back as read_back_outputs does: no
// step buffers, so the working set stays a layer's live tensors. A failure says where it happened.
#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "nn/graph_once.h"
#include "nn/graph_readback.h"

namespace vestral::nn {

// What a build names: its result, the taps read beside it (each of `tap_count` values) and the f32
// inputs; `upload`, when set, fills further inputs (of any type, in its own order) after those.
struct ReadBackGraph {
    ggml_runtime::OutputRequest result;
    std::vector<ggml_tensor*> taps = {};
    std::uint64_t tap_count = 0;
    std::vector<ggml_runtime::GraphUpload> uploads = {};
    std::function<void(GraphBuilder&)> upload = {};
};

struct ReadBackValues {
    std::vector<float> result;
    std::vector<std::vector<float>> taps;  // in the build's order
};

// Failures: opening the graph (Start), a build, marking or allocation step (Build, with its label),
// an upload (Upload, with its label) or the compute (Compute).
std::expected<ReadBackValues, GraphOnceError> read_back_once(ggml_runtime::GgmlGraphRunner& runner, const ReadBackLabels& labels,
                                                             const std::function<ReadBackGraph(GraphBuilder&)>& build);

}  // namespace vestral::nn
