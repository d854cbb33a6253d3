/*
 * Derives graph runner options for the decoder and encoder stages from a backend placement. Both
 * go through one helper that fixes the node count and base options; they differ in CPU thread
 * share, narrow for the decoder and wide for the encoder, and only the decoder can be forced to
 * the CPU.
 */
#include "models/cohere/runner_options.h"

#include "ggml_runtime/runner_options.h"

namespace vestral::models::cohere {

using ggml_runtime::CpuThreadShare;
using ggml_runtime::GraphBackendKind;
using ggml_runtime::GraphRunnerOptions;

namespace {

// A full-depth encoder graph, or the decoder's prompt step, outgrows the default node count.
constexpr std::uint64_t kStageNodes = 16384;

GraphRunnerOptions stage_runner_options(GraphBackendKind placement, bool force_cpu, CpuThreadShare share) {
    GraphRunnerOptions o = ggml_runtime::stage_runner_options(placement, kStageNodes, {.cpu_threads = 1, .use_scheduler = true}, share,
                                                              ggml_runtime::ScopedPlacement::Kept);
    // An accelerator placement is turned into an unscheduled CPU one, with its thread count
    // derived again for the share. Options already on the CPU keep theirs.
    if (force_cpu && o.backend_kind != GraphBackendKind::Cpu) {
        o.use_scheduler = false;
        o.backend_kind = GraphBackendKind::Cpu;
        ggml_runtime::redefault_cpu_threads(o, share);
    }
    return o;
}

}  // namespace

GraphRunnerOptions cohere_runner_options_a(GraphBackendKind placement, bool force_cpu) {
    return stage_runner_options(placement, force_cpu, CpuThreadShare::Narrow);
}

GraphRunnerOptions cohere_runner_options_b(GraphBackendKind placement) { return stage_runner_options(placement, false, CpuThreadShare::Wide); }

// Order matters: the struct lists the encoder first, so b comes before a.
CohereStageRunners cohere_stage_runners(GraphBackendKind placement) {
    return {cohere_runner_options_b(placement), cohere_runner_options_a(placement, false)};
}

}  // namespace vestral::models::cohere
