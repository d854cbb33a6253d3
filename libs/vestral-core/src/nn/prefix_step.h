#pragma once
// A decoder's tokens fed in one graph: i32 ids and positions [n] and, for n ≥ 2, the f16 n × n
// causal mask; the caller adds the layers on them and returns the last token's logits, whose top-1
// or logits are read back once the inputs are uploaded into the allocated graph.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "ggml_runtime/device_top1.h"
#include "nn/graph_run.h"
#include "nn/logits_output.h"
#include "nn/masks.h"

namespace vestral::nn {

struct PrefixStepLabels {
    GraphInputNames tokens, positions, mask;
    const char* mask_refused;  // a mask formed in the graph that cannot be formed fails under this
    LogitsOutputLabels output;
};

struct PrefixStepInputs {
    ggml_tensor *tokens, *positions;
    ggml_tensor* mask;  // none for one token
};

// A build or upload step failed (with its label), or else opening the graph or its compute did (their text).
struct PrefixStepFailure {
    std::optional<LabelledGraphError> step;
    std::string message;
};

template <class StageError>
StageError stage_error(const PrefixStepFailure& f) {
    if (f.step) return StageError::graph_build(f.step->label, f.step->error);
    return StageError::graph_execution(f.message);
}

// `mask`: the causal mask the caller formed before the graph, or none to form it once the graph is built.
std::expected<ggml_runtime::DeviceTop1Readback, PrefixStepFailure> run_prefix_step(
    ggml_runtime::GgmlGraphRunner& runner, const PrefixStepLabels& labels, std::span<const int32_t> ids, std::span<const int32_t> positions,
    const SharedMask& mask, bool top1, uint64_t vocab_size, const std::function<ggml_tensor*(GraphBuilder&, const PrefixStepInputs&)>& chain);

}  // namespace vestral::nn
