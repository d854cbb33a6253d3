/*
 * Declares graph builders that return either a checked tensor or an error, together with the shape
 * checks that three of them use. The shape checks take no graph and add no node, so they can be
 * called on tensors alone.
 */
#pragma once
// Rotary position embedding, row gathers and scatters, layer normalisation and softmax.
#include "ggml_runtime/checked_ops/common.h"

namespace vestral::ggml_runtime {

struct RopeParams {
    // The default is refused by checked_rope_ext, so a caller must set it to between 1 and the
    // input's first dimension.
    uint64_t n_dims = 0;
    int32_t mode = 0;
    int32_t n_ctx_orig = 0;
    // This, freq_scale and attn_factor must be finite and above zero; the defaults satisfy that.
    float freq_base = 10000.0f;
    float freq_scale = 1.0f;
    float ext_factor = 0.0f;
    float attn_factor = 1.0f;
    float beta_fast = 32.0f;
    float beta_slow = 1.0f;
};

CheckedTensor checked_rope_ext(RunnerGraph& graph, ggml_tensor* input, ggml_tensor* positions, const RopeParams& params);
CheckedTensor checked_get_rows(RunnerGraph& graph, ggml_tensor* embeddings, ggml_tensor* indices);
CheckedTensor checked_set_rows(RunnerGraph& graph, ggml_tensor* dst, ggml_tensor* src, ggml_tensor* indices);
// checked_set_rows whose node is registered with the graph's lifecycle binding as a side effect.
CheckedTensor checked_set_rows_side_effect(RunnerGraph& graph, ggml_tensor* dst, ggml_tensor* src, ggml_tensor* indices);
CheckedTensor checked_norm(RunnerGraph& graph, ggml_tensor* input, float epsilon);
CheckedTensor checked_rms_norm(RunnerGraph& graph, ggml_tensor* input, float epsilon);
CheckedTensor checked_soft_max_ext(RunnerGraph& graph, ggml_tensor* input, ggml_tensor* mask, float scale,
                                   float max_bias);
// Takes no mask or scale; use checked_soft_max_ext for those.
CheckedTensor checked_soft_max(RunnerGraph& graph, ggml_tensor* input);

Checked check_rope_ext_shapes(const ggml_tensor* input, const ggml_tensor* positions, uint64_t n_dims);
Checked check_set_rows_shapes(const ggml_tensor* dst, const ggml_tensor* src, const ggml_tensor* indices);
Checked check_soft_max_ext_mask(const ggml_tensor* input, const ggml_tensor* mask);

}  // namespace vestral::ggml_runtime
