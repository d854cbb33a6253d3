/*
 * Picks a graph's final tensor, marks it as output and allocates the graph.
 */
#include "nn/logits_output.h"

#include "ggml_runtime/graph_compute.h"

namespace vestral::nn {

ggml_tensor* allocated_logits_output(GraphBuilder& b, ggml_tensor* logits, bool top1, const LogitsOutputLabels& labels) {
    ggml_tensor* out = top1 ? b.argmax_first(logits, labels.top1) : logits;
    // The mark must precede allocation, which plans buffer reuse from it.
    b.set_output(out, labels.output);
    b.check(labels.prepare, [&](RunnerGraph& g) { return ggml_runtime::allocate_runner_graph(g, std::span(&out, 1)); });
    return out;
}

}  // namespace vestral::nn
