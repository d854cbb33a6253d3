#include "execution/request_inputs.h"

#include "ggml_runtime/runner_options.h"
#include "memory_admission/execution_scope_reads.h"

namespace vestral::execution {

RequestInputs current_request_inputs() {
    return {ggml_runtime::job_cpu_thread_override(), ggml_runtime::job_cancel_thread_local(),
            ggml_runtime::current_thread_graph_backend(), current_device_lane_scope(), current_lane_placement(),
            current_receipt_scope()};
}

}  // namespace vestral::execution
