#pragma once
// The runner options of FireRed AED's encoder and decoder, which the unified lane's check reads
// as well: a CPU-only scope keeps an accelerator placement, unscheduled.
#include "ggml_runtime/runner_options.h"

namespace vestral::models::firered_aed {

inline ggml_runtime::GraphRunnerOptions firered_stage_runner_options(ggml_runtime::GraphBackendKind placement, std::uint64_t nodes,
                                                                     const ggml_runtime::MetalRunnerDefaults& metal, ggml_runtime::CpuThreadShare share) {
    ggml_runtime::GraphRunnerOptions o = ggml_runtime::placement_kept_runner_options(placement, metal);
    ggml_runtime::graph_context_bytes_stored(o, nodes);
    ggml_runtime::redefault_cpu_threads(o, share);
    return o;
}

// A compute-heavy stage: one thread and the scheduler on Metal, the wide thread share.
inline ggml_runtime::GraphRunnerOptions firered_wide_stage_runner_options(ggml_runtime::GraphBackendKind placement, std::uint64_t nodes) {
    return firered_stage_runner_options(placement, nodes, {.cpu_threads = 1, .use_scheduler = true}, ggml_runtime::CpuThreadShare::Wide);
}

inline ggml_runtime::GraphRunnerOptions firered_aed_encoder_runner_options(ggml_runtime::GraphBackendKind placement) {
    return firered_wide_stage_runner_options(placement, 32768);
}

inline ggml_runtime::GraphRunnerOptions firered_aed_decoder_runner_options(ggml_runtime::GraphBackendKind placement) {
    return firered_stage_runner_options(placement, 8192, {.cpu_threads = 1}, ggml_runtime::CpuThreadShare::Narrow);
}

// Both stages' options, taken once on the request's thread, whose scope they read, and carried
// to the unified owner's builds on its actor.
struct FireRedAedStageRunners {
    ggml_runtime::GraphRunnerOptions encoder;
    ggml_runtime::GraphRunnerOptions decoder;
};

inline FireRedAedStageRunners firered_aed_stage_runners(ggml_runtime::GraphBackendKind placement) {
    return {firered_aed_encoder_runner_options(placement), firered_aed_decoder_runner_options(placement)};
}

}  // namespace vestral::models::firered_aed
