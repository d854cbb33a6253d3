#pragma once
// Capture observation around compute: before each compute (not measured) and after a successful
// one (measured), the backend's account of the graph is checked against the binding's state.
#include <expected>

#include "ggml_runtime/cpu_graph.h"

namespace vestral::ggml_runtime {

std::expected<void, GraphLifecycleError> observe_graph_lifecycle(RunnerGraph& graph, ggml_cgraph* cgraph,
                                                                 bool measured);

}  // namespace vestral::ggml_runtime
