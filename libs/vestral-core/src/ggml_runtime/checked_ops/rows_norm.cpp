/*
 * Validates operands and parameters, then adds one ggml node to the graph and passes it through
 * graph_result. Each builder runs entry_checks first, then tests types, layout and numbers, and
 * returns the first refusal before any node is made. The shape rules for rotary embedding, row
 * scatter and masked softmax are separate functions that need only the tensors. Building a node
 * computes nothing: the values are produced when the graph runs.
 */
#include "ggml_runtime/checked_ops/rows_norm.h"

#include <cmath>
#include <limits>

namespace vestral::ggml_runtime {

namespace {

// Upper bound for n_dims, which checked_rope_ext narrows to int for ggml.
constexpr uint64_t kMaxGgmlInt = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

// Stops at the first tensor whose shape is refused and discards the converted sizes. The shape
// checks call it first, before they compare, cast or divide by dimensions.
Checked shapes(std::initializer_list<const ggml_tensor*> tensors) {
    for (const ggml_tensor* t : tensors) {
        if (auto d = tensor_shape_usize(t); !d) return std::unexpected(d.error());
    }
    return {};
}

// Types accepted as the source of a row gather; those not listed are refused here, before ggml
// sees them.
bool get_rows_type(ggml_type t) {
    switch (t) {
        case GGML_TYPE_F32: case GGML_TYPE_F16: case GGML_TYPE_Q4_0: case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q3_K: case GGML_TYPE_Q4_K: case GGML_TYPE_Q5_K: case GGML_TYPE_Q6_K: return true;
        default: return false;
    }
}

}  // namespace

// Positions hold one entry for each index of the input's third dimension. An input of [64, 8, 10]
// needs a one-dimensional tensor of 10 positions and allows n_dims up to 64.
Checked check_rope_ext_shapes(const ggml_tensor* input, const ggml_tensor* positions, uint64_t n_dims) {
    if (auto c = shapes({input, positions}); !c) return c;
    if (n_dims > static_cast<uint64_t>(input->ne[0])) return refuse("ggml_rope_ext n_dims must be <= input.ne0");
    if (positions->ne[0] != input->ne[2]) return refuse("ggml_rope_ext positions.ne0 must equal input.ne2");
    if (positions->ne[1] != 1 || positions->ne[2] != 1 || positions->ne[3] != 1) {
        return refuse("ggml_rope_ext positions must be a 1d tensor");
    }
    return {};
}

CheckedTensor checked_rope_ext(RunnerGraph& graph, ggml_tensor* input, ggml_tensor* positions, const RopeParams& p) {
    if (auto c = entry_checks(graph, "ggml_rope_ext", {input, positions}); !c) return std::unexpected(c.error());
    if (input->type != GGML_TYPE_F32) return refuse("ggml_rope_ext input must be f32");
    if (positions->type != GGML_TYPE_I32) return refuse("ggml_rope_ext positions must be i32");
    if (!ggml_is_contiguous(positions)) return refuse("ggml_rope_ext positions requires contiguous input tensor");
    if (p.n_dims == 0) return refuse("ggml_rope_ext n_dims must be positive");
    if (p.n_dims > kMaxGgmlInt) return refuse("ggml_rope_ext n_dims exceeds ggml int boundary");
    // Infinity would pass the positivity test below, so finiteness is tested on its own.
    // ext_factor and the two beta values need only be finite; zero is valid for them.
    for (float v : {p.freq_base, p.freq_scale, p.ext_factor, p.attn_factor, p.beta_fast, p.beta_slow}) {
        if (!std::isfinite(v)) return refuse("ggml_rope_ext float params must be finite");
    }
    if (!(p.freq_base > 0) || !(p.freq_scale > 0) || !(p.attn_factor > 0)) {
        return refuse("ggml_rope_ext frequency and attention params must be positive");
    }
    if (auto c = check_rope_ext_shapes(input, positions, p.n_dims); !c) return std::unexpected(c.error());
    // The null argument is ggml's optional tensor of frequency factors, so the frequencies come
    // from freq_base and freq_scale. mode and n_ctx_orig are passed on as given.
    return graph_result(graph,
                        ggml_rope_ext(graph.context, input, positions, nullptr, static_cast<int>(p.n_dims), p.mode,
                                      p.n_ctx_orig, p.freq_base, p.freq_scale, p.ext_factor, p.attn_factor, p.beta_fast,
                                      p.beta_slow),
                        "ggml_rope_ext");
}

// Picks rows of embeddings by index: a [512, 1000] table with 7 indices gives [512, 7]. An empty
// index list is refused and does not yield an empty tensor.
CheckedTensor checked_get_rows(RunnerGraph& graph, ggml_tensor* embeddings, ggml_tensor* indices) {
    if (auto c = entry_checks(graph, "ggml_get_rows", {embeddings, indices}); !c) return std::unexpected(c.error());
    if (!get_rows_type(embeddings->type)) {
        return refuse("ggml_get_rows embeddings must use a supported floating-point or quantized type");
    }
    if (indices->type != GGML_TYPE_I32) return refuse("ggml_get_rows indices must be i32");
    if (!ggml_is_contiguous(indices)) return refuse("operation requires contiguous input tensor");
    if (auto c = tensor_shape_usize(embeddings); !c) return std::unexpected(c.error());
    for (int i = 0; i < 3; ++i) {
        if (indices->ne[i] < 0) return refuse("tensor shape dimensions exceed usize boundary");
        if (indices->ne[i] == 0) return refuse("tensor shape dimensions must be positive");
    }
    if (indices->ne[3] < 0) return refuse("tensor shape dimensions exceed usize boundary");
    if (indices->ne[3] == 0) return refuse("tensor shape dimensions must be positive");
    if (indices->ne[3] != 1) return refuse("ggml_get_rows indices.ne3 must equal 1");
    // The batch dimensions are shifted by one, because the first dimension of indices counts rows.
    // They must be equal, with no broadcasting: a plain matrix has ne[2] = 1, which matches the
    // ne[1] = 1 of a flat index list.
    if (embeddings->ne[2] != indices->ne[1] || embeddings->ne[3] != indices->ne[2]) {
        return refuse("ggml_get_rows batch dimensions are incompatible");
    }
    return graph_result(graph, ggml_get_rows(graph.context, embeddings, indices), "ggml_get_rows");
}

// Row i of src goes to the row of dst named by entry i of indices. For a dst of [64, 100, 4],
// writing two rows in each plane takes a src of [64, 2, 4] and 2 indices. Only shapes are
// compared, since the index values are tensor data.
Checked check_set_rows_shapes(const ggml_tensor* dst, const ggml_tensor* src, const ggml_tensor* indices) {
    if (auto c = shapes({dst, src, indices}); !c) return c;
    if (src->ne[0] != dst->ne[0]) return refuse("ggml_set_rows src.ne0 must equal dst.ne0");
    if (indices->ne[0] != src->ne[1]) return refuse("ggml_set_rows indices.ne0 must equal src.ne1");
    if (src->ne[2] != dst->ne[2] || src->ne[3] != dst->ne[3]) {
        return refuse("ggml_set_rows source and destination batch dims must match");
    }
    if (indices->ne[3] != 1) return refuse("ggml_set_rows indices.ne3 must equal 1");
    // One index list may serve several planes if the counts divide evenly: 4 planes accept 1, 2 or
    // 4 lists, but not 3.
    if (dst->ne[2] % indices->ne[1] != 0 || dst->ne[3] % indices->ne[2] != 0) {
        return refuse("ggml_set_rows indices batch dims are not broadcast-compatible");
    }
    return {};
}

// The node writes into dst, and ggml returns it as a view of dst, so later reads that must see the
// new rows should be built from the result.
CheckedTensor checked_set_rows(RunnerGraph& graph, ggml_tensor* dst, ggml_tensor* src, ggml_tensor* indices) {
    if (auto c = entry_checks(graph, "ggml_set_rows", {dst, src, indices}); !c) return std::unexpected(c.error());
    if (dst->type != GGML_TYPE_F32 && dst->type != GGML_TYPE_F16 && dst->type != GGML_TYPE_Q8_0) {
        return refuse("ggml_set_rows dst must be f16, f32, or q8_0");
    }
    if (dst->type == GGML_TYPE_Q8_0 && graph.backend_kind == GraphBackendKind::Gpu) {
        return refuse("ggml_set_rows q8_0 KV is only supported on CPU/Metal in phase 1");
    }
    if (src->type != GGML_TYPE_F32) return refuse("ggml_set_rows src must be f32");
    if (indices->type != GGML_TYPE_I32) return refuse("ggml_set_rows indices must be i32");
    // src needs only packed elements within each row, so its rows may lie apart, as in a strided
    // view. The indices must be contiguous as a whole.
    if (!ggml_is_contiguous_rows(src)) return refuse("ggml_set_rows src requires contiguous tensor rows");
    if (auto c = require_contiguous_operand(indices, "ggml_set_rows indices"); !c) return std::unexpected(c.error());
    if (auto c = check_set_rows_shapes(dst, src, indices); !c) return std::unexpected(c.error());
    return graph_result(graph, ggml_set_rows(graph.context, dst, src, indices), "ggml_set_rows");
}

// For a write whose result no later node reads. ggml collects a graph by walking back from its
// outputs, so such a node is missed unless it is itself a root. Without a lifecycle binding
// nothing is registered, and the caller must include the returned tensor in the graph.
CheckedTensor checked_set_rows_side_effect(RunnerGraph& graph, ggml_tensor* dst, ggml_tensor* src, ggml_tensor* indices) {
    auto result = checked_set_rows(graph, dst, src, indices);
    if (result && graph.lifecycle) {
        graph.lifecycle->roots.push_back(result->tensor);
        // Cleared with each added root, so that a value set for the shorter list is not reused.
        graph.lifecycle->roots_covered.reset();
    }
    return result;
}

namespace {

// What differs between the two normalisations: the texts for errors and the ggml function to call.
// Both functions share one signature, which lets normalise treat them alike.
struct NormOp {
    const char* name;
    const char* input_label;
    const char* epsilon_text;
    ggml_tensor* (*build)(ggml_context*, ggml_tensor*, float);
};

CheckedTensor normalise(RunnerGraph& graph, ggml_tensor* input, float epsilon, const NormOp& op) {
    if (auto c = entry_checks(graph, op.name, {input}); !c) return std::unexpected(c.error());
    if (auto c = require_operand_type(input->type, GGML_TYPE_F32, op.input_label); !c) return std::unexpected(c.error());
    // Epsilon keeps the divisor above zero. With 0, a constant row in ggml_norm or an all-zero row
    // in ggml_rms_norm would be divided by zero.
    if (!std::isfinite(epsilon) || !(epsilon > 0)) return refuse(op.epsilon_text);
    return graph_result(graph, op.build(graph.context, input, epsilon), op.name);
}

}  // namespace

CheckedTensor checked_norm(RunnerGraph& graph, ggml_tensor* input, float epsilon) {
    return normalise(graph, input, epsilon,
                     {"ggml_norm", "ggml_norm input", "ggml_norm epsilon must be finite and positive", ggml_norm});
}

// Scales each row by its root mean square without subtracting the mean, unlike checked_norm.
CheckedTensor checked_rms_norm(RunnerGraph& graph, ggml_tensor* input, float epsilon) {
    return normalise(graph, input, epsilon,
                     {"ggml_rms_norm", "ggml_rms_norm input", "ggml_rms_norm epsilon must be finite and positive",
                      ggml_rms_norm});
}

// The mask must match the row width exactly, may have spare rows, and may repeat over batches. For
// an input of [10, 4, 8], a mask of [10, 32, 1] fits, while one with 3 planes fails because 8 is
// not a multiple of 3.
Checked check_soft_max_ext_mask(const ggml_tensor* input, const ggml_tensor* mask) {
    if (auto c = shapes({input, mask}); !c) return c;
    if (mask->ne[0] != input->ne[0]) return refuse("ggml_soft_max_ext mask.ne0 must equal input.ne0");
    if (mask->ne[1] < input->ne[1]) return refuse("ggml_soft_max_ext mask.ne1 must be >= input.ne1");
    if (input->ne[2] % mask->ne[2] != 0 || input->ne[3] % mask->ne[3] != 0) {
        return refuse("ggml_soft_max_ext mask batch dims are not broadcast-compatible");
    }
    return {};
}

// ggml multiplies the input by scale, adds the mask if there is one, then normalises each row to
// sum to 1. A null mask is valid and skips the mask checks.
CheckedTensor checked_soft_max_ext(RunnerGraph& graph, ggml_tensor* input, ggml_tensor* mask, float scale,
                                   float max_bias) {
    if (auto c = entry_checks(graph, "ggml_soft_max_ext", {input}); !c) return std::unexpected(c.error());
    if (input->type != GGML_TYPE_F32) return refuse("ggml_soft_max_ext input must be f32");
    if (!ggml_is_contiguous(input)) return refuse("operation requires contiguous input tensor");
    if (!std::isfinite(scale)) return refuse("ggml_soft_max_ext scale must be finite");
    if (!std::isfinite(max_bias)) return refuse("ggml_soft_max_ext max_bias must be finite");
    // ggml applies the bias through the mask, so a positive max_bias has nothing to act on without
    // one.
    if (mask == nullptr && max_bias > 0) return refuse("ggml_soft_max_ext max_bias > 0 requires a mask tensor");
    if (mask != nullptr) {
        if (!ggml_is_contiguous(mask)) return refuse("operation requires contiguous input tensor");
        if (mask->type != GGML_TYPE_F32 && mask->type != GGML_TYPE_F16) return refuse("ggml_soft_max_ext mask must be f16 or f32");
        if (auto c = check_soft_max_ext_mask(input, mask); !c) return std::unexpected(c.error());
    }
    return graph_result(graph, ggml_soft_max_ext(graph.context, input, mask, scale, max_bias), "ggml_soft_max_ext");
}

// The plain form, equal to the extended one with no mask, a scale of 1 and no bias.
CheckedTensor checked_soft_max(RunnerGraph& graph, ggml_tensor* input) {
    if (auto c = entry_checks(graph, "ggml_soft_max", {input}); !c) return std::unexpected(c.error());
    if (input->type != GGML_TYPE_F32) return refuse("ggml_soft_max input must be f32");
    if (!ggml_is_contiguous(input)) return refuse("operation requires contiguous input tensor");
    return graph_result(graph, ggml_soft_max(graph.context, input), "ggml_soft_max");
}

}  // namespace vestral::ggml_runtime
