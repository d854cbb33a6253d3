#pragma once
// The runner options of Cohere's decoder and encoder stages that the unified lane's check reads: a
// CPU-only scope keeps an accelerator placement, unscheduled; `force_cpu` moves the decoder to the CPU.
#include "ggml_runtime/cpu_graph.h"

namespace vestral::models::cohere {

ggml_runtime::GraphRunnerOptions cohere_decoder_runner_options(ggml_runtime::GraphBackendKind placement, bool force_cpu);
ggml_runtime::GraphRunnerOptions cohere_encoder_runner_options(ggml_runtime::GraphBackendKind placement);

}  // namespace vestral::models::cohere
