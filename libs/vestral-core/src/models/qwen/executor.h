#pragma once
// The Qwen3-ASR executors: prepared runtimes on pinned owner actors, two permits per pack, each
// request checked out to one owner that runs its encoder and its greedy decode; the self-attention
// cache is planned from the pack's metadata, and live sessions re-decode snapshots as requests.
#include "registry/executor_interface.h"

namespace vestral::models::qwen {

registry::BuiltinExecutorPair new_qwen3_asr_executors();

}  // namespace vestral::models::qwen
