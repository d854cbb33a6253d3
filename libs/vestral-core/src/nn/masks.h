#pragma once
// Additive f16 attention masks computed on the host: 0x0000 where a key is visible, 0xFC00 (−inf)
// where it is hidden, key axis fastest, then query rows, then sequences. Every mask here holds only
// those two values, so adding it inside or outside the attention scale gives the same result.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "ggml_runtime/checked_ops/common.h"
#include "ggml_runtime/input_upload.h"

namespace vestral::nn {

inline constexpr uint16_t kMaskVisible = 0x0000;
inline constexpr uint16_t kMaskHidden = 0xFC00;

using SharedMask = std::shared_ptr<const std::vector<uint16_t>>;

// n × n, query q sees keys 0..=q; n = 0 gives an empty mask.
std::expected<SharedMask, ggml_runtime::LabelledGraphError> build_causal_attention_mask(uint64_t n, const char* label);

// One query row per sequence over a cache of `max_positions` rows; sequence s sees its first
// token_counts[s] rows.
std::expected<std::vector<uint16_t>, ggml_runtime::GgmlCpuGraphError> build_fixed_kv_attention_mask(
    uint64_t max_positions, std::span<const uint64_t> token_counts);

// `query_count` rows per sequence; the query whose token goes to cache row r sees rows 0..=r.
std::expected<std::vector<uint16_t>, ggml_runtime::GgmlCpuGraphError> build_row_index_kv_attention_mask(
    uint64_t max_positions, uint64_t query_count, uint64_t n_seq, std::span<const uint64_t> row_indices);

// The same mask for graphs that add it in f32: hidden is the lowest finite f32.
std::vector<float> f32_mask(std::span<const uint16_t> mask);
// Uploads a mask into an f16 input as it is, into an f32 input as its f32 form.
ggml_runtime::UploadResult upload_attention_mask(ggml_runtime::RunnerGraph& graph, ggml_tensor* input,
                                                 std::span<const uint16_t> mask, const char* name);

}  // namespace vestral::nn
