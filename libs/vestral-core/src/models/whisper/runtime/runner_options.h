#pragma once
// The runner options of Whisper's encoder session and executor: one thread and the scheduler on
// Metal, and no scheduler on a GPU lane pinned to a CUDA or Vulkan device.
#include "ggml_runtime/cpu_graph.h"

namespace vestral::models::whisper {

ggml_runtime::GraphRunnerOptions whisper_runner_options(ggml_runtime::GraphBackendKind placement);

}  // namespace vestral::models::whisper
