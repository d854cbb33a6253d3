#pragma once
// Arena tensors derived from weights that already live in a backend buffer (reshaped or fused in
// place, without copying), and key/value cache row sizes with q8_0 row quantisation.
#include <optional>
#include <string>

#include "ggml_runtime/checked_ops/common.h"

namespace vestral::ggml_runtime {

ArenaTensor reshape_loaded_weight(StaticTensorArena& arena, ggml_tensor* weight, std::span<const uint64_t> dims,
                                  const char* name);
// The fused tensor, or none when the two weights are not adjacent in one buffer.
std::expected<std::optional<ggml_tensor*>, GgmlCpuGraphError> fuse_adjacent_loaded_tensors(StaticTensorArena& arena,
                                                                                            ggml_tensor* first,
                                                                                            ggml_tensor* second,
                                                                                            const char* name);

enum class KvElementType : uint8_t { F32, F16, Q8_0 };
const char* kv_element_type_label(KvElementType type);

std::expected<void, std::string> check_quant_block_multiple(KvElementType type, uint64_t head_dim);
std::expected<uint64_t, std::string> quantized_row_bytes(KvElementType type, uint64_t head_dim);
std::expected<uint64_t, std::string> quantized_tensor_bytes(KvElementType type, uint64_t head_dim,
                                                            uint64_t max_positions, uint64_t kv_heads);
std::expected<std::vector<uint8_t>, std::string> quantize_rows_q8_0(KvElementType type, std::span<const float> values,
                                                                   uint64_t head_dim, uint64_t rows);

}  // namespace vestral::ggml_runtime
