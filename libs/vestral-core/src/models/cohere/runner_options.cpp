#include "models/cohere/runner_options.h"

#include "ggml_runtime/runner_options.h"

namespace vestral::models::cohere {

ggml_runtime::GraphRunnerOptions cohere_runner_options(ggml_runtime::GraphBackendKind placement) {
    ggml_runtime::GraphRunnerOptions o = ggml_runtime::resolved_runner_options(placement, {});
    // A full-depth encoder graph, or the decoder's prompt step, outgrows the default node count.
    ggml_runtime::graph_context_bytes_stored(o, 16384);
    return o;
}

}  // namespace vestral::models::cohere
