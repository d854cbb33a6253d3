#pragma once
// The runner options both Cohere stages build with, and so what the unified lane's check reads.
#include "ggml_runtime/cpu_graph.h"

namespace vestral::models::cohere {

ggml_runtime::GraphRunnerOptions cohere_runner_options(ggml_runtime::GraphBackendKind placement);

}  // namespace vestral::models::cohere
