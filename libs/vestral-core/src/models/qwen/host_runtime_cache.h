#pragma once
// The host halves of Qwen3-ASR packs, each admitted against host memory with its quote (the
// audio tensors it copies as f32 and the tokenizer's tables) and kept in a small cache while
// packs are in use: a pack whose content id names its bytes is read once, any other per request.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "models/qwen/prepared_runtime.h"
#include "registry/prepared_runtime_load.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::models::qwen {

using Qwen3AsrHostCache = registry::PreparedRuntimeCache<Qwen3AsrHostRuntime>;
using SharedQwen3AsrHost = registry::SharedPreparedRuntime<Qwen3AsrHostRuntime>;

std::shared_ptr<Qwen3AsrHostCache> new_qwen3_asr_host_cache();

std::expected<host_memory::HostStateQuote, ggml_runtime::StageFailure> quote_qwen3_asr_host_runtime(const ggml_runtime::RuntimeSource& pack,
                                                                                                    std::string_view content_id);

// Failures read "builtin qwen prepared runtime build failed: ...".
std::expected<SharedQwen3AsrHost, std::string> qwen3_asr_host_runtime_for_pack(const std::shared_ptr<Qwen3AsrHostCache>& cache,
                                                                               const ggml_runtime::RuntimeSource& pack);

}  // namespace vestral::models::qwen
