#pragma once
// A request's inputs as the code that runs it reads them. The engine carries them in per-thread
// slots (the execution scope, entered on whatever thread runs the job); this is the one read of
// those slots a family makes, so a family never reaches for a slot of its own.
#include <cstdint>
#include <optional>

#include "execution/request_execution_receipt.h"
#include "ggml_runtime/job_cancel.h"
#include "ggml_runtime/thread_graph_state.h"
#include "memory_admission/execution_lane_key.h"

namespace vestral::execution {

struct RequestInputs {
    std::optional<std::uint64_t> cpu_threads;  // none: each runner's own default
    ggml_runtime::JobCancelToken cancel_token;  // none: the request cannot be cancelled
    // The device: the backend its graphs are built for, the lane its memory is admitted on and
    // the lane's placement (kNoLanePlacement outside a request's lane).
    ggml_runtime::LaneDevice graph_backend;
    std::optional<ExecutionLaneKey> device_lane;
    std::uint8_t lane_placement = kNoLanePlacement;
    std::optional<ReceiptScopeHandles> trace;  // the receipt that records the request's traces
};

RequestInputs current_request_inputs();

// The threads the request's host-side work takes: the job's when it names them, else the machine's
// default; never one by omission.
std::uint64_t request_cpu_threads();

}  // namespace vestral::execution
