/*
 * Checks operands before building a ggml node, so that a bad type or shape comes back as a refusal
 * instead of tripping an assertion inside ggml, which would abort the process. The four
 * element-wise operations differ only in a constant entry and share one routine, while the matrix
 * product adds its own type rules. Its shape rule also serves both fused-attention checks, which
 * build no node.
 */
#include "ggml_runtime/checked_ops/arithmetic.h"

namespace vestral::ggml_runtime {

namespace {

using BinaryOp = ggml_tensor* (*)(ggml_context*, ggml_tensor*, ggml_tensor*);

// One element-wise operation: its ggml function and the fixed texts its refusals use.
struct ElementwiseMember {
    const char* label;
    const char* lhs_label;
    const char* rhs_label;
    const char* broadcast_text;
    BinaryOp op;
};

constexpr ElementwiseMember kAdd{"ggml_add", "ggml_add lhs", "ggml_add rhs", "ggml_add rhs cannot broadcast to lhs shape", ggml_add};
constexpr ElementwiseMember kSub{"ggml_sub", "ggml_sub lhs", "ggml_sub rhs", "ggml_sub rhs cannot broadcast to lhs shape", ggml_sub};
constexpr ElementwiseMember kMul{"ggml_mul", "ggml_mul lhs", "ggml_mul rhs", "ggml_mul rhs cannot broadcast to lhs shape", ggml_mul};
constexpr ElementwiseMember kDiv{"ggml_div", "ggml_div lhs", "ggml_div rhs", "ggml_div rhs cannot broadcast to lhs shape", ggml_div};

CheckedTensor elementwise(RunnerGraph& graph, const ElementwiseMember& m, ggml_tensor* lhs, ggml_tensor* rhs) {
    if (auto c = entry_checks(graph, m.label, {lhs, rhs}); !c) return std::unexpected(c.error());
    if (auto c = require_operand_type(lhs->type, GGML_TYPE_F32, m.lhs_label); !c) return std::unexpected(c.error());
    if (auto c = require_operand_type(rhs->type, GGML_TYPE_F32, m.rhs_label); !c) return std::unexpected(c.error());
    // Broadcasting goes one way: each lhs dimension must be a multiple of the rhs one. An rhs of
    // 4x1 fits an lhs of 4x3, but swapping the two is refused, even for add and mul.
    if (!ggml_can_repeat(rhs, lhs)) return refuse(m.broadcast_text);
    return graph_result(graph, m.op(graph.context, lhs, rhs), m.label);
}

// The matrix-product shape rule with lhs dotted against rhs along ne0.
Checked mul_mat_shapes(const ggml_tensor* lhs, const ggml_tensor* rhs) {
    auto l = tensor_shape_usize(lhs);
    if (!l) return std::unexpected(l.error());
    auto r = tensor_shape_usize(rhs);
    if (!r) return std::unexpected(r.error());
    if ((*l)[0] != (*r)[0]) return refuse("ggml_mul_mat lhs.ne0 must equal rhs.ne0");
    // Only lhs may be repeated over the batch dimensions: lhs.ne2 = 2 with rhs.ne2 = 6 passes, the
    // reverse does not.
    if ((*r)[2] % (*l)[2] != 0 || (*r)[3] % (*l)[3] != 0) return refuse("ggml_mul_mat batch dims are not broadcast-compatible");
    return {};
}

bool mul_mat_lhs_type(ggml_type t) {
    switch (t) {
        case GGML_TYPE_F32: case GGML_TYPE_F16: case GGML_TYPE_Q4_0: case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q3_K: case GGML_TYPE_Q4_K: case GGML_TYPE_Q5_K: case GGML_TYPE_Q6_K: return true;
        default: return false;
    }
}

}  // namespace

CheckedTensor checked_add(RunnerGraph& g, ggml_tensor* lhs, ggml_tensor* rhs) { return elementwise(g, kAdd, lhs, rhs); }
CheckedTensor checked_sub(RunnerGraph& g, ggml_tensor* lhs, ggml_tensor* rhs) { return elementwise(g, kSub, lhs, rhs); }
CheckedTensor checked_mul(RunnerGraph& g, ggml_tensor* lhs, ggml_tensor* rhs) { return elementwise(g, kMul, lhs, rhs); }
CheckedTensor checked_div(RunnerGraph& g, ggml_tensor* lhs, ggml_tensor* rhs) { return elementwise(g, kDiv, lhs, rhs); }

CheckedTensor checked_mul_mat(RunnerGraph& graph, ggml_tensor* lhs, ggml_tensor* rhs, bool f32_precision) {
    if (auto c = entry_checks(graph, "ggml_mul_mat", {lhs, rhs}); !c) return std::unexpected(c.error());
    if (!mul_mat_lhs_type(lhs->type)) return refuse("ggml_mul_mat lhs must be f16/f32/q4_0/q8_0/q4_k");
    if (rhs->type != GGML_TYPE_F32 && rhs->type != GGML_TYPE_F16) return refuse("ggml_mul_mat rhs must be f16 or f32");
    if (ggml_is_transposed(lhs)) return refuse("ggml_mul_mat lhs must not be transposed");
    if (auto c = mul_mat_shapes(lhs, rhs); !c) return std::unexpected(c.error());
    auto result = graph_result(graph, ggml_mul_mat(graph.context, lhs, rhs), "ggml_mul_mat");
    // Precision is a setting on the finished node, so it is applied only when the node was
    // accepted.
    if (result && f32_precision) ggml_mul_mat_set_prec(result->tensor, GGML_PREC_F32);
    return result;
}

// Keys act as lhs of the product with the queries, so k.ne2 may be a divisor of q.ne2: 2 key heads
// serve 8 query heads. Values must match the keys in ne1 and ne2, and ne3 must be equal across all
// three, which is stricter than the product rule.
Checked check_flash_attn_ext_shapes(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v) {
    if (auto c = mul_mat_shapes(k, q); !c) return c;
    auto vd = tensor_shape_usize(v);
    if (!vd) return std::unexpected(vd.error());
    if (k->ne[3] != q->ne[3] || v->ne[3] != q->ne[3]) return refuse("ggml_flash_attn_ext q/k/v ne3 dimensions must match");
    if (k->ne[1] != v->ne[1]) return refuse("ggml_flash_attn_ext k/v ne1 dimensions must match");
    if (k->ne[2] != v->ne[2]) return refuse("ggml_flash_attn_ext k/v ne2 dimensions must match");
    return {};
}

// Two products are checked, k with q_u and r with q_v; since q_u and q_v must then agree in all
// four dimensions, the later comparisons use q_u alone.
Checked check_flash_attn_rel_pos_shapes(const ggml_tensor* q_u, const ggml_tensor* q_v, const ggml_tensor* k,
                                        const ggml_tensor* r, const ggml_tensor* v) {
    if (auto c = mul_mat_shapes(k, q_u); !c) return c;
    if (auto c = mul_mat_shapes(r, q_v); !c) return c;
    auto vd = tensor_shape_usize(v);
    if (!vd) return std::unexpected(vd.error());
    for (int i = 0; i < 4; ++i) {
        if (q_u->ne[i] != q_v->ne[i]) return refuse("ggml_flash_attn_rel_pos q_u/q_v shapes must match");
    }
    if (k->ne[1] != v->ne[1]) return refuse("ggml_flash_attn_rel_pos k/v sequence lengths must match");
    if (r->ne[2] != k->ne[2] || v->ne[2] != k->ne[2]) return refuse("ggml_flash_attn_rel_pos k/v/r head counts must match");
    if (k->ne[3] != q_u->ne[3] || v->ne[3] != q_u->ne[3] || r->ne[3] != q_u->ne[3]) {
        return refuse("ggml_flash_attn_rel_pos batch dims must match");
    }
    // One entry is needed per relative offset between a query and a key: with Nq = 4 and Nk = 6
    // the offsets run from -3 to 5, so r.ne1 must be 9.
    if (static_cast<uint64_t>(r->ne[1]) != static_cast<uint64_t>(k->ne[1]) + static_cast<uint64_t>(q_u->ne[1]) - 1) {
        return refuse("ggml_flash_attn_rel_pos r length must equal Nq + Nk - 1");
    }
    return {};
}

}  // namespace vestral::ggml_runtime
