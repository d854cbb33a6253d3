#pragma once
// The Qwen3-ASR executors: prepared runtimes on pinned owner actors, two permits per pack, each
// request checked out to one owner that runs its encoder and its greedy decode.
#include "registry/executor_interface.h"

namespace vestral::models::qwen {

registry::BuiltinExecutorPair new_qwen3_asr_executors();

}  // namespace vestral::models::qwen
