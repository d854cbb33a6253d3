#pragma once
// The Parakeet-CTC executors: a pool of prepared runtimes, each on its own pinned actor, served by
// the shared CTC family executor.
#include "registry/executor_interface.h"

namespace vestral::models::parakeet_ctc {

registry::BuiltinExecutorPair new_parakeet_ctc_executors();

}  // namespace vestral::models::parakeet_ctc
