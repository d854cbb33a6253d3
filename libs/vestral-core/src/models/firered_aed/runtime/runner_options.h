#pragma once
// The runner options of FireRed AED's encoder and decoder, which the unified lane's check reads
// as well: a CPU-only scope keeps an accelerator placement, unscheduled.
#include "ggml_runtime/runner_options.h"

namespace vestral::models::firered_aed {

// The encoder's (b, FireRed LLM's encoder too) and the decoder's (a).
inline ggml_runtime::GraphRunnerOptions firered_runner_options_b(ggml_runtime::GraphBackendKind placement) {
    return ggml_runtime::wide_stage_runner_options(placement, 32768, ggml_runtime::ScopedPlacement::Kept);
}

inline ggml_runtime::GraphRunnerOptions firered_runner_options_a(ggml_runtime::GraphBackendKind placement) {
    return ggml_runtime::narrow_stage_runner_options(placement, 8192, ggml_runtime::ScopedPlacement::Kept);
}

// Both stages' options, taken once on the request's thread, whose scope they read, and carried
// to the unified owner's builds on its actor.
struct FireRedAedStageRunners {
    ggml_runtime::GraphRunnerOptions encoder;
    ggml_runtime::GraphRunnerOptions decoder;
};

inline FireRedAedStageRunners firered_aed_stage_runners(ggml_runtime::GraphBackendKind placement) {
    return {firered_runner_options_b(placement), firered_runner_options_a(placement)};
}

}  // namespace vestral::models::firered_aed
