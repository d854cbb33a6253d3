/*
 * Puts checks in front of ggml's one-input operations and returns either the new graph node or an
 * error. Operations that need at most an f32 check share one helper, which takes the ggml function
 * as a pointer. Scale, swoosh and GLU have extra parameters or layout rules, so they repeat the
 * same sequence by hand: entry checks, operand checks, the ggml call, then graph_result.
 */
#include "ggml_runtime/checked_ops/unary.h"

#include <cmath>

namespace vestral::ggml_runtime {

namespace {

using UnaryOp = ggml_tensor* (*)(ggml_context*, ggml_tensor*);

// Entry checks, an optional f32 check under an operand label, the call, the null-result rule.
CheckedTensor unary(RunnerGraph& graph, const char* label, const char* operand_label, bool require_f32, UnaryOp op,
                    ggml_tensor* x) {
    // The label names the operation both here and in graph_result, so it should match the function
    // passed as op.
    if (auto c = entry_checks(graph, label, {x}); !c) return std::unexpected(c.error());
    if (require_f32) {
        if (auto c = require_operand_type(x->type, GGML_TYPE_F32, operand_label); !c) return std::unexpected(c.error());
    }
    return graph_result(graph, op(graph.context, x), label);
}

// Stands in where a wrapper passes no operand label of its own. With require_f32 set it still
// reaches require_operand_type; with it unset it is never read.
constexpr const char* kNoOperandLabel = "";

}  // namespace

CheckedTensor checked_cos(RunnerGraph& g, ggml_tensor* x) { return unary(g, "ggml_cos", kNoOperandLabel, true, ggml_cos, x); }
CheckedTensor checked_sin(RunnerGraph& g, ggml_tensor* x) { return unary(g, "ggml_sin", kNoOperandLabel, true, ggml_sin, x); }
CheckedTensor checked_log(RunnerGraph& g, ggml_tensor* x) { return unary(g, "ggml_log", "ggml_log input", true, ggml_log, x); }
CheckedTensor checked_sqrt(RunnerGraph& g, ggml_tensor* x) { return unary(g, "ggml_sqrt", "ggml_sqrt input", true, ggml_sqrt, x); }
CheckedTensor checked_sqr(RunnerGraph& g, ggml_tensor* x) { return unary(g, "ggml_sqr", "ggml_sqr input", true, ggml_sqr, x); }
CheckedTensor checked_mean(RunnerGraph& g, ggml_tensor* x) { return unary(g, "ggml_mean", "ggml_mean input", true, ggml_mean, x); }
// Both GELU forms pass false, so no element type is checked at this level.
CheckedTensor checked_gelu(RunnerGraph& g, ggml_tensor* x) { return unary(g, "ggml_gelu", kNoOperandLabel, false, ggml_gelu, x); }
CheckedTensor checked_gelu_erf(RunnerGraph& g, ggml_tensor* x) {
    return unary(g, "ggml_gelu_erf", kNoOperandLabel, false, ggml_gelu_erf, x);
}
CheckedTensor checked_relu(RunnerGraph& g, ggml_tensor* x) { return unary(g, "ggml_relu", "ggml_relu input", true, ggml_relu, x); }
CheckedTensor checked_silu(RunnerGraph& g, ggml_tensor* x) { return unary(g, "ggml_silu", "ggml_silu input", true, ggml_silu, x); }
CheckedTensor checked_tanh(RunnerGraph& g, ggml_tensor* x) { return unary(g, "ggml_tanh", "ggml_tanh input", true, ggml_tanh, x); }
CheckedTensor checked_sigmoid(RunnerGraph& g, ggml_tensor* x) {
    return unary(g, "ggml_sigmoid", kNoOperandLabel, true, ggml_sigmoid, x);
}

CheckedTensor checked_scale(RunnerGraph& graph, ggml_tensor* x, float factor) {
    if (auto c = entry_checks(graph, "ggml_scale", {x}); !c) return std::unexpected(c.error());
    if (x->type != GGML_TYPE_F32) return refuse("ggml_scale input must be f32");
    if (!ggml_is_contiguous(x)) return refuse("operation requires contiguous input tensor");
    return graph_result(graph, ggml_scale(graph.context, x, factor), "ggml_scale");
}

CheckedTensor checked_swoosh(RunnerGraph& graph, ggml_tensor* x, float offset, float bias, float slope) {
    if (auto c = entry_checks(graph, "ggml_swoosh", {x}); !c) return std::unexpected(c.error());
    if (x->type != GGML_TYPE_F32) return refuse("operation requires a specific tensor element type");
    if (!ggml_is_contiguous(x)) return refuse("operation requires contiguous input tensor");
    // One NaN or infinite parameter would spread into the values computed from it, so all three
    // are tested before the node is built.
    if (!std::isfinite(offset) || !std::isfinite(bias) || !std::isfinite(slope)) {
        return refuse("ggml_swoosh parameters must be finite");
    }
    return graph_result(graph, ggml_swoosh(graph.context, x, offset, bias, slope), "ggml_swoosh");
}

CheckedTensor checked_glu(RunnerGraph& graph, ggml_tensor* x, ggml_glu_op op, bool swapped) {
    if (auto c = entry_checks(graph, "ggml_glu", {x}); !c) return std::unexpected(c.error());
    if (x->type != GGML_TYPE_F32) return refuse("ggml_glu input must be f32");
    // Only the values within a row must be adjacent; gaps between rows are accepted, which is
    // looser than the contiguity test in checked_scale. A transposed view, whose nb[0] is normally
    // a whole row, is refused.
    if (x->nb[0] != sizeof(float)) return refuse("ggml_glu input rows must hold their values adjacent");
    // A row of 512 splits into 256 and 256; a row of 513 has no equal halves.
    if (x->ne[0] % 2 != 0) return refuse("ggml_glu input rows must split into two halves");
    return graph_result(graph, ggml_glu(graph.context, x, op, swapped), "ggml_glu");
}

}  // namespace vestral::ggml_runtime
