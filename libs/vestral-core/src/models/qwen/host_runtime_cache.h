#pragma once
// The host halves of Qwen3-ASR packs, each admitted against host memory with its quote and kept
// in a small cache while packs are in use: a pack whose content id names its bytes is read once,
// any other per request.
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

// Before the build, from metadata and tensor index alone: the tokenizer tables, every tensor the
// decoder does not bind from the pack at the larger of its stored and f32 size, every tensor's
// descriptor, and the decoder's share. Failures are recorded under "prepared_runtime_quote".
std::expected<host_memory::HostStateQuote, ggml_runtime::StageFailure> quote_qwen3_asr_prepared_runtime(const ggml_runtime::GgufMetadata& metadata,
                                                                                                       const ggml_runtime::GgufTensorIndex& index,
                                                                                                       std::string_view content_id);
// The same, reading the pack's metadata and index.
std::expected<host_memory::HostStateQuote, ggml_runtime::StageFailure> quote_qwen3_asr_host_runtime(const ggml_runtime::RuntimeSource& pack,
                                                                                                    std::string_view content_id);

// Failures read "builtin qwen prepared runtime build failed: ...", a stage label's "{stage}: ..."
// or the registry's system-memory admission failure.
std::expected<SharedQwen3AsrHost, std::string> qwen3_asr_host_runtime_for_pack(const std::shared_ptr<Qwen3AsrHostCache>& cache,
                                                                               const ggml_runtime::RuntimeSource& pack);

}  // namespace vestral::models::qwen
