#pragma once
// Whether a request may run every stage of a family on one unified owner: a request placed on
// the GPU, on a thread pinned to an accelerator, whose stage runners all run unscheduled.
#include <initializer_list>

#include "ggml_runtime/runner_options.h"
#include "registry/executor_interface.h"

namespace vestral::registry {

bool pinned_unified_gpu_lane(const RequestExecutionPlan& request, std::initializer_list<ggml_runtime::GraphRunnerOptions> stage_runners);

}  // namespace vestral::registry
