#pragma once
// The FireRed LLM executor: a request's fbank frames through the conformer encoder and the speech
// adapter on the calling thread, then the greedy decode on a pooled decoder owner's actor; live
// sessions re-decode snapshots.
#include "registry/executor_interface.h"

namespace vestral::models::firered_llm {

registry::BuiltinExecutorPair new_firered_llm_executors();

}  // namespace vestral::models::firered_llm
