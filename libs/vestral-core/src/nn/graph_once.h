#pragma once
// A network's whole graph computed once on its runner: the caller's build adds the nodes and names
// what is read back (its result first, then any taps) and the f32 inputs; a failure is worded with
// the network's name ("<name> graph step '<label>' failed: …", "<name> graph execution failed: …").
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ggml_runtime/graph_compute.h"
#include "nn/labelled.h"

namespace vestral::nn {

struct GraphOnce {
    std::vector<ggml_tensor*> outputs;  // read back whole, in this order
    std::vector<ggml_runtime::GraphUpload> uploads;

    void read(std::span<ggml_tensor* const> ts) { outputs.insert(outputs.end(), ts.begin(), ts.end()); }
};

// The values read back, taken in the order they were named.
class ReadBack {
public:
    explicit ReadBack(std::vector<std::vector<float>> values) : values_(std::move(values)) {}
    std::vector<float> next() { return std::move(values_.at(at_++)); }
    std::vector<std::vector<float>> next(std::size_t count);

private:
    std::vector<std::vector<float>> values_;
    std::size_t at_ = 0;
};

std::expected<ReadBack, std::string> compute_graph_once(ggml_runtime::GgmlGraphRunner& runner, std::string_view network,
                                                        const std::function<GraphOnce(GraphBuilder&)>& build);

}  // namespace vestral::nn
