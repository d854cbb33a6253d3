#pragma once
// The MOSS transcribe-diarize executors: one shared object with the prepared-runtime cache and the
// encoder and decoder owner pools, serving batch requests and the snapshots of live sessions.
#include "registry/executor_interface.h"

namespace vestral::models::moss_td {

inline constexpr std::string_view kMossTdExecutorId = "moss-transcribe-diarize.ggml-executor.v0";
inline constexpr std::string_view kMossTdStreamingExecutorId = "moss-transcribe-diarize-ggml-snapshot-streaming-executor-v1";
inline constexpr std::string_view kMossTdAdapterId = "ggml-family-moss-transcribe-diarize-runtime-v1";

registry::BuiltinExecutorPair new_moss_td_executors();

}  // namespace vestral::models::moss_td
