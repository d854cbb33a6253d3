#pragma once
// The FunASR-Nano executors the registry holds: batch requests and snapshot live sessions over one
// pool of owners, each keeping a whole runtime (encoder, adaptor, decoder) on its pinned actor.
#include "registry/executor_interface.h"

namespace vestral::models::funasr_nano {

registry::BuiltinExecutorPair new_funasr_nano_executors();

}  // namespace vestral::models::funasr_nano
