#pragma once
// The Parakeet-TDT executors: a pool of prepared runtimes, each on its own pinned actor, served by
// the shared CTC family executor (TDT plans no decoder state either).
#include "registry/executor_interface.h"

namespace vestral::models::parakeet_tdt {

registry::BuiltinExecutorPair new_parakeet_tdt_executors();

}  // namespace vestral::models::parakeet_tdt
