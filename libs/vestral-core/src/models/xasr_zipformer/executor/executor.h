#pragma once
// The Zipformer executors: a pool of prepared runtimes, each on its own pinned actor, checked out
// per execution lane and served by the shared executor of the families that plan no decoder state.
#include "registry/executor_interface.h"

namespace vestral::models::xasr_zipformer {

registry::BuiltinExecutorPair new_xasr_zipformer_executors();

}  // namespace vestral::models::xasr_zipformer
