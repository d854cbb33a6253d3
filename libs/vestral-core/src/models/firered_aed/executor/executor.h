#pragma once
// The FireRed AED executor: a request's fbank frames encoded on an encoder owner and decoded
// greedily on a decoder owner, each a pinned actor of its pool; live sessions re-decode snapshots.
#include "registry/executor_interface.h"

namespace vestral::models::firered_aed {

registry::BuiltinExecutorPair new_firered_aed_executors();

}  // namespace vestral::models::firered_aed
