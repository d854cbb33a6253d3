#pragma once
// Whole-decoder graphs over host key-value history: a prefill of one or more sequences after the
// positions their host caches already hold, the one-token step, and the chunked prefill that
// appends each chunk's keys and values to a host cache. Each call is one graph: one upload, one
// compute, one read-back.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/qwen_decoder/decoder_runtime.h"

namespace vestral::models::qwen_decoder {

using ggml_runtime::GgmlCpuGraphError;

inline constexpr std::uint64_t kQwenPrefillChunkRows = 256;

struct WholeDecoderStepOutput {
    std::uint64_t build_us = 0;
    std::uint64_t compute_us = 0;
    std::optional<std::vector<float>> logits;
    std::vector<float> hidden;
    // Per layer (key rows, value rows), each row all KV heads of one token, head-major.
    std::vector<std::pair<std::vector<float>, std::vector<float>>> layer_kv;
};

struct WholeDecoderPrefillRequest {
    std::span<const float> hidden;  // token_count × n_seq rows of d_model, sequence by sequence
    std::uint64_t token_count = 0;
    std::uint64_t n_seq = 1;
    std::uint64_t history_len = 0;
    std::uint64_t total_span = 0;
    std::span<const QwenHostKvCache* const> histories;  // one per sequence
    float rope_base = 1000000.0f;
    bool materialize_layer_kv = false;
};

std::expected<WholeDecoderStepOutput, GgmlCpuGraphError> run_whole_decoder_prefill(QwenDecoderRuntime& runtime,
                                                                                   const WholeDecoderPrefillRequest& request);

// Two zero-filled f32 planes, keys and values, laid out [sequence][n_kv_heads][span][head_dim], with
// each sequence's first `prefix` rows of layer `layer_index` copied in; only f32 host caches.
using WholeDecoderHistoryPlanes = std::pair<std::vector<float>, std::vector<float>>;
std::expected<WholeDecoderHistoryPlanes, GgmlCpuGraphError> gather_whole_decoder_prefill_history(
    const QwenDecoderContractGeometry& geometry, std::uint64_t span, std::uint64_t n_seq, std::uint64_t layer_index, std::uint64_t prefix,
    std::span<const QwenHostKvCache* const> caches);

// `count` rows from position 0 over a span of `count`, every layer's keys and values read back.
std::expected<WholeDecoderStepOutput, GgmlCpuGraphError> prefill_whole_decoder_single(QwenDecoderRuntime& runtime,
                                                                                      std::span<const float> hidden,
                                                                                      std::uint64_t count, float rope_base);

// One token at `position` over the cache's first `position` rows; the caller appends the new rows.
std::expected<WholeDecoderStepOutput, GgmlCpuGraphError> decode_step_whole_decoder_host(QwenDecoderRuntime& runtime,
                                                                                        std::span<const float> hidden_row,
                                                                                        std::uint64_t position,
                                                                                        const QwenHostKvCache& cache,
                                                                                        float rope_base);

// Appends the step's rows (`rows` tokens from `first_position`) to every layer of the cache.
std::expected<void, GgmlCpuGraphError> append_step_kv(QwenHostKvCache& cache, const WholeDecoderStepOutput& step,
                                                      std::uint64_t first_position, std::uint64_t rows);

// One sequence's share of a prefill's read-back: `rows` rows from row `first_row` (sequence by
// sequence), for the positions from `first_position`.
struct PrefillRowsAt {
    std::uint64_t first_row = 0, first_position = 0, rows = 0;
};

// Appends the share's key and value rows (`kv_width` values a row) to every layer of `cache`, every
// layer at one position before the next. A refusal reads `label` and its cause ("layer-KV count
// mismatch", "K row out of bounds", ...); the cache's own refusal reads as it is.
std::expected<void, std::string> append_prefill_kv_rows(QwenHostKvCache& cache,
                                                        std::span<const std::pair<std::vector<float>, std::vector<float>>> layer_kv,
                                                        const PrefillRowsAt& at, std::uint64_t kv_width, std::string_view label);

// The final hidden row (`d_model` values) of the share's last row, refused as above.
std::expected<std::vector<float>, std::string> last_prefill_hidden_row(std::span<const float> hidden, const PrefillRowsAt& at,
                                                                       std::uint64_t d_model, std::string_view label);

// The prompt in chunks of `chunk_rows` from position 0; `canceled` is asked before every chunk
// after the first. Returns the final hidden row of the last prompt position.
std::expected<std::vector<float>, GgmlCpuGraphError> prefill_whole_decoder_chunked(
    QwenDecoderRuntime& runtime, std::span<const float> hidden, std::uint64_t count, QwenHostKvCache& cache,
    std::uint64_t chunk_rows, float rope_base, const std::function<bool()>& canceled);

}  // namespace vestral::models::qwen_decoder
