#pragma once
// The Granite Speech executors the registry holds: batch requests and snapshot live sessions over
// one pool of owners, each keeping a whole runtime (encoder, projector, decoder) on its pinned actor.
#include "registry/executor_interface.h"

namespace vestral::models::granite_speech {

registry::BuiltinExecutorPair new_granite_speech_executors();

}  // namespace vestral::models::granite_speech
