/*
 * Declares the checked attention builders and the single checks they are made of, all reporting
 * failure through the same error type.
 */
#pragma once
// The fused attention operations: scaled dot-product attention and relative-position attention.
#include "ggml_runtime/checked_ops/common.h"

namespace vestral::ggml_runtime {

// Compared with q's first dimension, and only on a Metal runner. The whole list is also handed to
// the error when a size is refused.
inline constexpr uint64_t kMetalFlashAttnHeadDims[] = {32, 40, 48, 64, 72, 80, 96, 112, 128, 192, 256, 320, 512, 576};

CheckedTensor checked_flash_attn_ext(RunnerGraph& graph, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                     ggml_tensor* mask, float scale, float max_bias, float logit_softcap,
                                     bool f32_precision);
CheckedTensor checked_flash_attn_rel_pos(RunnerGraph& graph, ggml_tensor* q_u, ggml_tensor* q_v, ggml_tensor* k,
                                         ggml_tensor* r, ggml_tensor* v, ggml_tensor* mask, float scale);
// Returns true for any size when the runner is not Metal.
bool flash_attn_head_dim_supported(const RunnerGraph& graph, uint64_t head_dim);

// The label selects the padding rule as well as the error text.
Checked require_attention_rows(const ggml_tensor* tensor, std::string_view label);
Checked check_flash_attn_ext_mask(const ggml_tensor* q, const ggml_tensor* mask);
Checked check_metal_flash_attn_head_dim(GraphBackendKind kind, const ggml_tensor* q);
Checked check_flash_attn_rel_pos_mask(const ggml_tensor* q_u, const ggml_tensor* k, const ggml_tensor* mask);

}  // namespace vestral::ggml_runtime
