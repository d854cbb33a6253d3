#pragma once
// Whether a Qwen3-ASR request runs on one unified owner (encoder, decoder and logits head on one
// direct device lane) or on the split encoder and decoder owners.
#include <cstdint>

#include "ggml_runtime/cpu_graph.h"
#include "registry/decoder_state.h"

namespace vestral::models::qwen {

struct Qwen3AsrLayoutInputs {
    std::uint8_t lane_placement = 0;  // the calling thread's; 1 is a full-device lane
    registry::PlacementClass placement = registry::PlacementClass::Cpu;
    std::uint8_t device_lane = 7;  // the coarse device lane of the thread's graph backend; 7 is none
    // The family's runner options asked for a GPU; encoder, decoder and logits head share them.
    ggml_runtime::GraphRunnerOptions gpu_options;
    bool adapter = false;
    bool snapshot = false;  // a live session's snapshot
};

// The calling thread's inputs for a request on `placement`.
Qwen3AsrLayoutInputs qwen3_asr_layout_inputs(registry::PlacementClass placement, bool adapter, bool snapshot);

// Unified only on a full-device thread with a device lane, a GPU placement whose runner options
// stay on the GPU without a scheduler, and no adapter or live snapshot.
bool qwen3_asr_unified_layout(const Qwen3AsrLayoutInputs& inputs);

}  // namespace vestral::models::qwen
