#include "nn/graph_once.h"

#include <fmt/format.h>

namespace vestral::nn {

using namespace ggml_runtime;

std::vector<std::vector<float>> ReadBack::next(std::size_t count) {
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(next());
    return out;
}

std::expected<ReadBack, std::string> compute_graph_once(GgmlGraphRunner& runner, std::string_view network,
                                                        const std::function<GraphOnce(GraphBuilder&)>& build) {
    auto started = start_graph(runner);
    if (!started) return std::unexpected(std::move(started.error()));
    GraphBuilder b(*started);
    const GraphOnce io = build(b);
    std::vector<OutputRequest> requests;
    for (ggml_tensor* t : io.outputs) {
        b.set_output(t, "set_output");
        requests.push_back({t, static_cast<std::uint64_t>(ggml_nelements(t))});
    }
    for (const GraphUpload& u : io.uploads) b.upload_f32(u.tensor, u.values, u.name, u.label);
    if (auto ok = b.status(); !ok) {
        return std::unexpected(fmt::format("{} graph step '{}' failed: {}", network, ok.error().label, ok.error().error.to_string()));
    }
    auto computed = compute_graph_outputs_f32(*started, requests);
    if (!computed) return std::unexpected(fmt::format("{} graph execution failed: {}", network, computed.error().to_string()));
    return ReadBack(std::move(computed->values));
}

}  // namespace vestral::nn
