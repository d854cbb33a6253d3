/*
 * Gathers the calling thread's request slots into one value, read afresh on each call.
 */
#include "execution/request_inputs.h"

#include "ggml_runtime/runner_options.h"
#include "memory_admission/execution_scope_reads.h"

namespace vestral::execution {

RequestInputs current_request_inputs() {
    return {ggml_runtime::job_cpu_thread_override(), ggml_runtime::job_cancel_thread_local(),
            ggml_runtime::current_thread_graph_backend(), current_device_lane_scope(), current_lane_placement(),
            current_receipt_scope()};
}

// A job override of 6 gives 6; without one env_ggml_cpu_threads decides, and 1 when both are
// empty.
std::uint64_t request_cpu_threads() { return current_request_inputs().cpu_threads.value_or(ggml_runtime::env_ggml_cpu_threads().value_or(1)); }

}  // namespace vestral::execution
