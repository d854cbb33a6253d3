#pragma once
// The runner options Cohere's decoder and encoder stages build with, and so what the unified lane's
// check reads: a CPU-only scope keeps an accelerator placement, unscheduled; `force_cpu` moves the
// decoder to the CPU. Both stages have room for a full-depth graph.
#include "ggml_runtime/cpu_graph.h"

namespace vestral::models::cohere {

// The decoder's (a) and the encoder's (b).
ggml_runtime::GraphRunnerOptions cohere_runner_options_a(ggml_runtime::GraphBackendKind placement, bool force_cpu);
ggml_runtime::GraphRunnerOptions cohere_runner_options_b(ggml_runtime::GraphBackendKind placement);

// Both stages' options for one placement, taken once on the thread whose scope they read and
// carried to the builds, which may run on another.
struct CohereStageRunners {
    ggml_runtime::GraphRunnerOptions encoder;
    ggml_runtime::GraphRunnerOptions decoder;
};
CohereStageRunners cohere_stage_runners(ggml_runtime::GraphBackendKind placement);

}  // namespace vestral::models::cohere
