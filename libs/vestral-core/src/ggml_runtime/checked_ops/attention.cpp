/*
 * Adds two fused attention nodes to a runner's graph, but only after their operands pass a chain
 * of checks, so a broken rule comes back as an error value before the ggml call is made. Both
 * builders go from entry checks through element types, row layout, finite parameters and shapes to
 * the optional mask. The checks only read tensor metadata, and each failure returns at once. A
 * null node from ggml becomes an error in graph_result.
 */
#include "ggml_runtime/checked_ops/attention.h"

#include <algorithm>
#include <cmath>

#include "ggml_runtime/checked_ops/arithmetic.h"

namespace vestral::ggml_runtime {

namespace {

// Q8_0 passes here for every backend; checked_flash_attn_ext refuses it separately where the
// runner is of the Gpu kind.
bool kv_type(ggml_type t) { return t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_Q8_0; }

// The null return is also a signal: require_attention_rows tolerates padded rows only for labels
// that have a text here.
const char* rows_text(std::string_view label) {
    if (label == "ggml_flash_attn_ext q") return "ggml_flash_attn_ext q requires contiguous rows";
    if (label == "ggml_flash_attn_ext k") return "ggml_flash_attn_ext k requires contiguous rows";
    if (label == "ggml_flash_attn_ext v") return "ggml_flash_attn_ext v requires contiguous rows";
    return nullptr;
}

}  // namespace

// Only the first two strides are examined, so gaps or reordering in the higher dimensions do not
// fail this check. The label does more than name the operand, since it decides whether padding
// between rows is accepted.
Checked require_attention_rows(const ggml_tensor* tensor, std::string_view label) {
    // Must come first, because the size lookups and the division by the block size below rely on a
    // valid type id.
    if (!valid_ggml_type_id(tensor->type)) return std::unexpected(graph_error::invalid_ggml_type("(unknown)", tensor->type));
    uint64_t type_size = ggml_type_size(tensor->type);
    if (type_size == 0) return refuse("tensor element byte width must be positive");
    auto dims = tensor_shape_usize(tensor);
    if (!dims) return std::unexpected(dims.error());
    uint64_t row_bytes;
    // Quantized types are sized by block, not by element. A Q8_0 row of 64 elements is 2 blocks of
    // 34 bytes, so row_bytes is 68.
    uint64_t blocks = (*dims)[0] / static_cast<uint64_t>(ggml_blck_size(tensor->type));
    if (__builtin_mul_overflow(blocks, type_size, &row_bytes)) return refuse("tensor stride overflow");
    if (tensor->nb[0] == type_size && tensor->nb[1] == row_bytes) return {};
    const char* padded = rows_text(label);
    if (padded != nullptr && tensor->nb[0] == type_size) {
        // Padding must be a whole number of rows: 64 F32 elements take 256 bytes, so a row stride
        // of 512 passes and 384 is refused. The zero case, reached when a row holds less than one
        // block, is split off to keep the modulo from dividing by zero.
        if (row_bytes == 0 ? tensor->nb[1] == 0 : (tensor->nb[1] >= row_bytes && tensor->nb[1] % row_bytes == 0)) return {};
    }
    return refuse(padded != nullptr ? padded : "operation requires contiguous tensor rows");
}

// The mask repeats over q's two outer axes, so each q size must be a multiple of the mask's. With
// 8 on q's axis 2, a mask size of 1, 2, 4 or 8 fits and 3 does not. tensor_shape_usize has already
// refused zero sizes, so the divisors are positive.
Checked check_flash_attn_ext_mask(const ggml_tensor* q, const ggml_tensor* mask) {
    auto qd = tensor_shape_usize(q);
    if (!qd) return std::unexpected(qd.error());
    auto md = tensor_shape_usize(mask);
    if (!md) return std::unexpected(md.error());
    if ((*qd)[2] % (*md)[2] != 0 || (*qd)[3] % (*md)[3] != 0) {
        return refuse("ggml_flash_attn_ext mask batch dims are not broadcast-compatible");
    }
    return {};
}

// The shape is read before the backend is looked at, so a q with a zero or negative dimension is
// refused on every backend. Only then does a runner other than Metal pass without the list lookup.
Checked check_metal_flash_attn_head_dim(GraphBackendKind kind, const ggml_tensor* q) {
    auto qd = tensor_shape_usize(q);
    if (!qd) return std::unexpected(qd.error());
    if (kind != GraphBackendKind::Metal) return {};
    if (std::ranges::find(kMetalFlashAttnHeadDims, (*qd)[0]) != std::end(kMetalFlashAttnHeadDims)) return {};
    return std::unexpected(graph_error::metal_flash_attn_head_dim(
        (*qd)[0], {std::begin(kMetalFlashAttnHeadDims), std::end(kMetalFlashAttnHeadDims)}));
}

// The same rule as check_metal_flash_attn_head_dim for a bare number, so a caller can ask before
// it has a q tensor.
bool flash_attn_head_dim_supported(const RunnerGraph& graph, uint64_t head_dim) {
    if (graph.backend_kind != GraphBackendKind::Metal) return true;
    return std::ranges::find(kMetalFlashAttnHeadDims, head_dim) != std::end(kMetalFlashAttnHeadDims);
}

CheckedTensor checked_flash_attn_ext(RunnerGraph& graph, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                     ggml_tensor* mask, float scale, float max_bias, float logit_softcap,
                                     bool f32_precision) {
    if (auto c = entry_checks(graph, "ggml_flash_attn_ext", {q, k, v}); !c) return std::unexpected(c.error());
    if (q->type != GGML_TYPE_F32) return refuse("ggml_flash_attn_ext q must be f32");
    if (!kv_type(k->type)) return refuse("ggml_flash_attn_ext k must be f16, f32, or q8_0");
    if (!kv_type(v->type)) return refuse("ggml_flash_attn_ext v must be f16, f32, or q8_0");
    // Once the types match, the Q8_0 test on k below covers v as well.
    if (k->type != v->type) return refuse("ggml_flash_attn_ext requires matching k/v tensor types");
    if (k->type == GGML_TYPE_Q8_0 && graph.backend_kind == GraphBackendKind::Gpu) {
        return refuse("ggml_flash_attn_ext q8_0 KV is only supported on CPU/Metal in phase 1");
    }
    // These labels must stay identical to the strings in rows_text; a changed one would lose the
    // padded-row allowance and get the general message.
    for (auto [t, label] : {std::pair{q, "ggml_flash_attn_ext q"}, {k, "ggml_flash_attn_ext k"}, {v, "ggml_flash_attn_ext v"}}) {
        if (auto c = require_attention_rows(t, label); !c) return std::unexpected(c.error());
    }
    // Comes before the max_bias comparison because a NaN compares false with everything and would
    // slip past it.
    if (!std::isfinite(scale) || !std::isfinite(max_bias) || !std::isfinite(logit_softcap)) {
        return refuse("ggml_flash_attn_ext params must be finite");
    }
    if (mask == nullptr && max_bias > 0) return refuse("ggml_flash_attn_ext max_bias > 0 requires a mask tensor");
    if (auto c = check_flash_attn_ext_shapes(q, k, v); !c) return std::unexpected(c.error());
    if (auto c = check_metal_flash_attn_head_dim(graph.backend_kind, q); !c) return std::unexpected(c.error());
    if (mask != nullptr) {
        if (auto c = require_operand_type(mask->type, GGML_TYPE_F16, "ggml_flash_attn_ext mask"); !c) return std::unexpected(c.error());
        if (auto c = require_contiguous_operand(mask, "ggml_flash_attn_ext mask"); !c) return std::unexpected(c.error());
        if (auto c = check_flash_attn_ext_mask(q, mask); !c) return std::unexpected(c.error());
    }
    ggml_tensor* out = ggml_flash_attn_ext(graph.context, q, k, v, mask, scale, max_bias, logit_softcap);
    // The precision is set on the finished node, so a null result has to skip this and go on to
    // graph_result.
    if (out != nullptr) ggml_flash_attn_ext_set_prec(out, f32_precision ? GGML_PREC_F32 : GGML_PREC_DEFAULT);
    return graph_result(graph, out, "ggml_flash_attn_ext");
}

Checked check_flash_attn_rel_pos_mask(const ggml_tensor* q_u, const ggml_tensor* k, const ggml_tensor* mask) {
    auto qd = tensor_shape_usize(q_u);
    if (!qd) return std::unexpected(qd.error());
    auto kd = tensor_shape_usize(k);
    if (!kd) return std::unexpected(kd.error());
    auto md = tensor_shape_usize(mask);
    if (!md) return std::unexpected(md.error());
    // The mask may be longer than the key sequence but not shorter: with 100 keys, 128 passes and
    // 90 is refused.
    if ((*md)[0] < (*kd)[1]) return refuse("ggml_flash_attn_rel_pos mask.ne0 must cover key sequence");
    if ((*qd)[2] % (*md)[2] != 0 || (*qd)[3] % (*md)[3] != 0) {
        return refuse("ggml_flash_attn_rel_pos mask batch dims are not broadcast-compatible");
    }
    return {};
}

CheckedTensor checked_flash_attn_rel_pos(RunnerGraph& graph, ggml_tensor* q_u, ggml_tensor* q_v, ggml_tensor* k,
                                         ggml_tensor* r, ggml_tensor* v, ggml_tensor* mask, float scale) {
    if (auto c = entry_checks(graph, "ggml_flash_attn_rel_pos", {q_u, q_v, k, r, v}); !c) return std::unexpected(c.error());
    // This operation is refused on every other backend, so relative_position_attention tests the
    // backend before it picks the fused route.
    if (graph.backend_kind != GraphBackendKind::Cpu) {
        return std::unexpected(graph_error::rel_pos_attn_cpu_only(graph.backend_kind));
    }
    for (ggml_tensor* t : {q_u, q_v, k, r, v}) {
        if (t->type != GGML_TYPE_F32) return refuse("operation requires a specific tensor element type");
    }
    // None of these labels is known to rows_text, so rows must be tightly packed here and padding
    // is refused.
    for (auto [t, label] : {std::pair{q_u, "ggml_flash_attn_rel_pos q_u"}, {q_v, "ggml_flash_attn_rel_pos q_v"},
                            {k, "ggml_flash_attn_rel_pos k"}, {r, "ggml_flash_attn_rel_pos r"}, {v, "ggml_flash_attn_rel_pos v"}}) {
        if (auto c = require_attention_rows(t, label); !c) return std::unexpected(c.error());
    }
    if (!std::isfinite(scale)) return refuse("ggml_flash_attn_rel_pos scale must be finite");
    if (auto c = check_flash_attn_rel_pos_shapes(q_u, q_v, k, r, v); !c) return std::unexpected(c.error());
    if (mask != nullptr) {
        if (mask->type != GGML_TYPE_F32) return refuse("operation requires a specific tensor element type");
        if (auto c = check_flash_attn_rel_pos_mask(q_u, k, mask); !c) return std::unexpected(c.error());
    }
    return graph_result(graph, ggml_flash_attn_rel_pos(graph.context, q_u, q_v, k, r, v, mask, scale),
                        "ggml_flash_attn_rel_pos");
}

}  // namespace vestral::ggml_runtime
