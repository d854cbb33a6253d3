#pragma once
// The runner options of the two MOSS stages. On an accelerated lane that schedules (hybrid mode)
// with a CUDA or Vulkan provider the encoder runs without the scheduler unless
// VESTRAL_GGML_USE_SCHEDULER asks for it, and the decoder stays on CUDA but moves to the CPU on
// Vulkan unless VESTRAL_MOSS_TD_ENABLE_DECODER_GPU says otherwise.
#include "ggml_runtime/backend_provider.h"
#include "ggml_runtime/cpu_graph.h"
#include "ggml_runtime/runner_options.h"

namespace vestral::models::moss_td {

struct MossTdLane {
    ggml_runtime::NativeExecutionMode mode = ggml_runtime::NativeExecutionMode::Unscoped;
    ggml_runtime::BackendProvider provider = ggml_runtime::BackendProvider::Unknown;
};

// The calling thread's execution mode and the provider of its device lane for `placement`.
MossTdLane current_moss_td_lane(ggml_runtime::GraphBackendKind placement);

// At least 16384 graph nodes and the context bytes they need.
ggml_runtime::GraphRunnerOptions moss_td_encoder_runner_options(ggml_runtime::GraphBackendKind placement, const MossTdLane& lane);
ggml_runtime::GraphRunnerOptions moss_td_decoder_runner_options(ggml_runtime::GraphBackendKind placement, const MossTdLane& lane);

}  // namespace vestral::models::moss_td
