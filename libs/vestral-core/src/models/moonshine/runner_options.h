#pragma once
// Moonshine's runner options: both stages keep their placement under a CPU-only scope and run a
// device graph unscheduled. The decoder runs at the request's placement, except that a GPU lane of
// the Vulkan provider that is not pinned to one device moves it to the CPU when
// VESTRAL_MOONSHINE_ENABLE_DECODER_GPU says off (unset or any other value keeps the GPU).
#include "ggml_runtime/backend_provider.h"
#include "ggml_runtime/cpu_graph.h"

namespace vestral::models::moonshine {

// The encoder's.
ggml_runtime::GraphRunnerOptions moonshine_runner_options(ggml_runtime::GraphBackendKind placement);

ggml_runtime::GraphRunnerOptions moonshine_decoder_runner_options(ggml_runtime::GraphBackendKind placement, ggml_runtime::BackendProvider provider,
                                                                  bool exact_device_pin);

// The same for the calling thread's lane: its pin's provider, else its device record's.
ggml_runtime::GraphRunnerOptions moonshine_decoder_runner_options_for_lane(ggml_runtime::GraphBackendKind placement);

}  // namespace vestral::models::moonshine
