#pragma once
// The host-memory quote of a Qwen3-ASR pack's host half, made before its build.
#include <expected>
#include <string_view>

#include "host_memory/host_state_quote.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::models::qwen {

// Before the build, from metadata and tensor index alone: the tokenizer tables, every tensor the
// decoder does not bind from the pack at the larger of its stored and f32 size, every tensor's
// descriptor, and the decoder's share. Failures are recorded under "prepared_runtime_quote".
std::expected<host_memory::HostStateQuote, ggml_runtime::StageFailure> quote_qwen3_asr_prepared_runtime(const ggml_runtime::GgufMetadata& metadata,
                                                                                                       const ggml_runtime::GgufTensorIndex& index,
                                                                                                       std::string_view content_id);

}  // namespace vestral::models::qwen
