/*
 * Runs the graph through one of two typed readbacks and returns either logits or a single token
 * id, with the compute's evidence attached. Compute errors pass through unchanged, while an
 * unusable id becomes an unsupported error.
 */
#include "ggml_runtime/device_top1.h"

namespace vestral::ggml_runtime {

std::expected<DeviceTop1Readback, GgmlCpuGraphError> read_device_top1_token(RunnerGraph& graph, ggml_tensor* output, bool top1,
                                                                           std::uint64_t vocab_size) {
    if (!top1) {
        auto logits = compute_graph_output(graph, output, vocab_size);
        if (!logits) return std::unexpected(std::move(logits.error()));
        return DeviceTop1Readback{std::move(logits->values), std::nullopt, evidence_of(*logits)};
    }
    auto id = compute_i32_output(graph, output, 1);
    if (!id) return std::unexpected(std::move(id.error()));
    if (id->values.empty()) return std::unexpected(graph_error::unsupported("device top-1 returned no token id"));
    // Tested before the unsigned cast below, which would turn -1 into a huge value and report it
    // as outside the vocabulary. With vocab_size 100, ids 0 to 99 pass.
    if (id->values[0] < 0) return std::unexpected(graph_error::unsupported("device top-1 token id is negative"));
    if (static_cast<std::uint64_t>(id->values[0]) >= vocab_size) return std::unexpected(graph_error::unsupported("device top-1 token id is outside vocab size"));
    return DeviceTop1Readback{{}, static_cast<std::uint32_t>(id->values[0]), evidence_of(*id)};
}

}  // namespace vestral::ggml_runtime
