#include "models/cohere/runner_options.h"

#include <algorithm>

#include "ggml_runtime/runner_options.h"

namespace vestral::models::cohere {

using ggml_runtime::CpuThreadShare;
using ggml_runtime::GraphBackendKind;
using ggml_runtime::GraphRunnerOptions;

GraphRunnerOptions cohere_decoder_runner_options(GraphBackendKind placement, bool force_cpu) {
    GraphRunnerOptions o = ggml_runtime::placement_kept_runner_options(placement, {.cpu_threads = 1, .use_scheduler = true});
    if (force_cpu && o.backend_kind != GraphBackendKind::Cpu) {
        o.use_scheduler = false;
        o.backend_kind = GraphBackendKind::Cpu;
    }
    ggml_runtime::redefault_cpu_threads(o, CpuThreadShare::Narrow);
    return o;
}

GraphRunnerOptions cohere_encoder_runner_options(GraphBackendKind placement) {
    GraphRunnerOptions o = ggml_runtime::placement_kept_runner_options(placement, {.cpu_threads = 1, .use_scheduler = true});
    o.node_capacity = std::max<std::uint64_t>(o.node_capacity, 16384);
    ggml_runtime::redefault_cpu_threads(o, CpuThreadShare::Wide);
    return o;
}

}  // namespace vestral::models::cohere
