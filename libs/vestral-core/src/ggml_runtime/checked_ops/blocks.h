#pragma once
// Relative-position attention, composed from checked operations.
#include <array>

#include "ggml_runtime/checked_ops/common.h"
#include "ggml_runtime/checked_ops/layout.h"

namespace vestral::ggml_runtime {

struct RelPosAttentionInputs {
    ggml_tensor* q_u;
    ggml_tensor* q_v;
    ggml_tensor* k;
    ggml_tensor* r;
    ggml_tensor* v;
    ggml_tensor* mask;  // may be null
    HeadShape head_shape;
    uint64_t shift_row_stride;
    uint64_t shift_layer_stride;
    uint64_t shift_offset;
    float scale;
    // Off: the position scores are read as they are (a table of one row per key), on every runner.
    bool relative_shift = true;
    // Off: the composed path on every runner.
    bool fused_on_cpu = true;
};

inline constexpr std::array<const char*, 14> kRelPosStepLabels = {
    "ggml_cont(attn_k)",        "ggml_cont(attn_r)",         "ggml_cont(attn_q_u)",         "ggml_cont(attn_q_v)",
    "ggml_cont(attn_v)",        "ggml_mul_mat(attn_ac)",     "ggml_mul_mat(attn_bd_raw)",   "ggml_view_3d(relative_shift)",
    "ggml_add(attn_scores)",    "ggml_scale(attn_scores)",   "ggml_add(attn_key_mask)",     "ggml_soft_max(attn_scores)",
    "ggml_flash_attn_rel_pos(attn)", "ggml_reshape_2d(attn_rel_pos_merge)"};
inline constexpr std::array<const char*, 6> kRelPosMergeLabels = {
    "ggml_permute(attn_v_t)",       "ggml_cont(attn_v_t)",       "ggml_mul_mat(attn_ctx)",
    "ggml_permute(attn_ctx_merge)", "ggml_cont(attn_ctx_merge)", "ggml_reshape_2d(attn_ctx_merge)"};

// Fused on a CPU runner, built from products, a relative-shift view and softmax elsewhere.
ggml_tensor* relative_position_attention(GraphBuilder& b, const RelPosAttentionInputs& in,
                                         const std::array<const char*, 14>& labels,
                                         const std::array<const char*, 6>& merge_labels);
Labelled<TensorHandle> relative_position_attention(RunnerGraph& graph, const RelPosAttentionInputs& in,
                                                   const std::array<const char*, 14>& labels,
                                                   const std::array<const char*, 6>& merge_labels);

}  // namespace vestral::ggml_runtime
