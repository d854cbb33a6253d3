#pragma once
// A graph's read-back outputs marked under one label, then the graph allocated for them (through
// the scheduler or in a step buffer) before any input is filled, so a failed allocation is not
// reported as a failed upload.
#include <span>

#include "ggml_runtime/graph_compute.h"
#include "nn/labelled.h"

namespace vestral::nn {

// Each output marked under `mark`; the graph allocated under `prepare` unless it is null.
void mark_outputs(GraphBuilder& b, std::span<const ggml_runtime::OutputRequest> outputs, const char* mark, const char* prepare);

}  // namespace vestral::nn
