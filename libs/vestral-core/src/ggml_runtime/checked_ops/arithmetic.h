/*
 * Callers get either a tensor already checked and added to the runner's graph, or an error to pass
 * on. The two attention checks take bare tensors and no graph, so they can run before a node is
 * built.
 */
#pragma once
// Element-wise arithmetic, matrix products and the operand shape checks of the fused attentions.
#include "ggml_runtime/checked_ops/common.h"

namespace vestral::ggml_runtime {

CheckedTensor checked_add(RunnerGraph& graph, ggml_tensor* lhs, ggml_tensor* rhs);
CheckedTensor checked_sub(RunnerGraph& graph, ggml_tensor* lhs, ggml_tensor* rhs);
CheckedTensor checked_mul(RunnerGraph& graph, ggml_tensor* lhs, ggml_tensor* rhs);
CheckedTensor checked_div(RunnerGraph& graph, ggml_tensor* lhs, ggml_tensor* rhs);
// With f32_precision set, the product node is asked to compute in F32.
CheckedTensor checked_mul_mat(RunnerGraph& graph, ggml_tensor* lhs, ggml_tensor* rhs, bool f32_precision);

Checked check_flash_attn_ext_shapes(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v);
Checked check_flash_attn_rel_pos_shapes(const ggml_tensor* q_u, const ggml_tensor* q_v, const ggml_tensor* k,
                                        const ggml_tensor* r, const ggml_tensor* v);

}  // namespace vestral::ggml_runtime
