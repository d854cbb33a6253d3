/*
 * Marks each requested tensor as an output and gathers it as a root, so that a single allocation
 * at the end covers them all.
 */
#include "nn/output_marks.h"

#include <vector>

namespace vestral::nn {

using namespace ggml_runtime;

void mark_outputs(GraphBuilder& b, std::span<const OutputRequest> outputs, const char* mark, const char* prepare) {
    std::vector<ggml_tensor*> roots;
    for (const OutputRequest& o : outputs) {
        b.set_output(o.tensor, mark);
        roots.push_back(o.tensor);
    }
    if (prepare) b.check(prepare, [&](RunnerGraph& graph) { return allocate_runner_graph(graph, roots); });
}

}  // namespace vestral::nn
