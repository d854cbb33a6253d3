#pragma once
// Whether a FireRed request runs on its family's unified owner: a batch request placed on the GPU,
// on a thread pinned to an accelerator, whose encoder-side runners are unscheduled.
#include "registry/executor_interface.h"

namespace vestral::models::firered_aed {

bool firered_unified_lane(const registry::RequestExecutionPlan& request);

}  // namespace vestral::models::firered_aed
