#pragma once
// The prompt into the host key-value cache when the decoder cannot prefill on its device: chunks
// of rows, each one graph, whose new key and value rows are copied position by position into the
// host cache. Every offset is checked, so a short or malformed graph read-back is a named failure
// rather than a silent partial cache.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "models/qwen_decoder/host_kv_cache.h"
#include "models/qwen_decoder/whole_decoder.h"

namespace vestral::models::qwen {

// Appends `rows` positions of `output`'s per-layer rows at `offset` and returns the chunk's last
// hidden row (`d_model` values).
std::expected<std::vector<float>, std::string> copy_qwen3_asr_prefill_kv_rows(qwen_decoder::QwenHostKvCache& cache, std::uint64_t kv_heads,
                                                                             std::uint64_t head_dim, std::uint64_t d_model,
                                                                             std::uint64_t offset, std::uint64_t rows,
                                                                             const qwen_decoder::WholeDecoderStepOutput& output);

// A graph failure keeps its kind (a cancelled computation stays recognisable); a check failure is its text.
using Qwen3AsrPrefillFailure = std::variant<ggml_runtime::GgmlCpuGraphError, std::string>;

// `count` prompt rows in chunks of `chunk_rows` from position 0; `canceled` is asked before every
// chunk after the first (the driver asks before the first). Returns the last prompt row's hidden state.
std::expected<std::vector<float>, Qwen3AsrPrefillFailure> qwen3_asr_host_prefill_chunked(qwen_decoder::QwenDecoderRuntime& decoder,
                                                                                        std::span<const float> rows, std::uint64_t count,
                                                                                        qwen_decoder::QwenHostKvCache& cache,
                                                                                        std::uint64_t chunk_rows, float rope_base,
                                                                                        const std::function<bool()>& canceled);

}  // namespace vestral::models::qwen
