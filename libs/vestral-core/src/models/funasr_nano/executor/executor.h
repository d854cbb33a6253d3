#pragma once
// The FunASR-Nano executors the registry holds, over three owner pools: encoder-adapter and
// decoder owners (the split pair every request may take) and unified owners, which a batch request
// on a direct accelerated lane takes instead. Live sessions re-decode snapshots on the split pair.
#include "registry/executor_interface.h"

namespace vestral::models::funasr_nano {

inline constexpr std::string_view kFunasrNanoExecutorId = "funasr-nano.ggml-executor.v0";
inline constexpr std::string_view kFunasrNanoStreamingExecutorId = "funasr-nano-ggml-snapshot-streaming-executor-v1";

registry::BuiltinExecutorPair new_funasr_nano_executors();

}  // namespace vestral::models::funasr_nano
