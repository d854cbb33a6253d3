#pragma once
// The Dolphin executor: a pool of owners, one pinned actor each, holding a pack's prepared runtime
// over the pack's cached weight set; a request checks one out and is recognised there.
#include <string_view>

#include "registry/executor_interface.h"

namespace vestral::models::dolphin {

inline constexpr std::string_view kDolphinExecutorId = "dolphin.ggml-executor.v0";
inline constexpr std::string_view kDolphinStreamingExecutorId = "dolphin-ggml-snapshot-streaming-executor-v1";
inline constexpr std::string_view kDolphinAdapterId = "ggml-family-dolphin-runtime-v1";

registry::BuiltinExecutorPair new_dolphin_executors();

}  // namespace vestral::models::dolphin
