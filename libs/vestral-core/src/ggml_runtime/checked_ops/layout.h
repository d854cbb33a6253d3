#pragma once
// Reshapes, views, copies, casts, concatenation, repetition, transposition and permutation, plus
// the two head-layout routines of attention.
#include "ggml_runtime/checked_ops/common.h"

namespace vestral::ggml_runtime {

class GraphBuilder;

CheckedTensor checked_reshape_1d(RunnerGraph& graph, ggml_tensor* x, uint64_t ne0);
CheckedTensor checked_reshape_2d(RunnerGraph& graph, ggml_tensor* x, uint64_t ne0, uint64_t ne1);
CheckedTensor checked_reshape_3d(RunnerGraph& graph, ggml_tensor* x, uint64_t ne0, uint64_t ne1, uint64_t ne2);
CheckedTensor checked_reshape_4d(RunnerGraph& graph, ggml_tensor* x, uint64_t ne0, uint64_t ne1, uint64_t ne2,
                                 uint64_t ne3);
CheckedTensor checked_view_1d(RunnerGraph& graph, ggml_tensor* src, uint64_t ne0, uint64_t offset);
CheckedTensor checked_view_2d(RunnerGraph& graph, ggml_tensor* src, uint64_t ne0, uint64_t ne1, uint64_t nb1,
                              uint64_t offset);
CheckedTensor checked_view_3d(RunnerGraph& graph, ggml_tensor* src, uint64_t ne0, uint64_t ne1, uint64_t ne2,
                              uint64_t nb1, uint64_t nb2, uint64_t offset);
CheckedTensor checked_view_4d(RunnerGraph& graph, ggml_tensor* src, uint64_t ne0, uint64_t ne1, uint64_t ne2,
                              uint64_t ne3, uint64_t nb1, uint64_t nb2, uint64_t nb3, uint64_t offset);
// A view whose hyperplanes may overlap (windows sliding along the source, `nb3` apart): only its
// extent is checked, so it is for reading, as a product's operand, never written through.
CheckedTensor checked_window_view_4d(RunnerGraph& graph, ggml_tensor* src, uint64_t ne0, uint64_t ne1, uint64_t ne2,
                                     uint64_t ne3, uint64_t nb1, uint64_t nb2, uint64_t nb3, uint64_t offset);
ArenaTensor checked_view_2d_elements(StaticTensorArena& arena, ggml_tensor* src, uint64_t ne0, uint64_t ne1,
                                     uint64_t nb1, uint64_t offset, const char* name);
CheckedTensor checked_cpy(RunnerGraph& graph, ggml_tensor* src, ggml_tensor* dst);
// The same copy between views whose rows are packed but lie anywhere (a permuted projection into a head-major
// cache plane), so no contiguous copy of the source is made first.
CheckedTensor checked_copy_strided(RunnerGraph& graph, ggml_tensor* src, ggml_tensor* dst);
CheckedTensor checked_cast(RunnerGraph& graph, ggml_tensor* x);
CheckedTensor checked_concat(RunnerGraph& graph, ggml_tensor* a, ggml_tensor* b, uint32_t axis);
CheckedTensor checked_repeat(RunnerGraph& graph, ggml_tensor* input, ggml_tensor* target);
CheckedTensor checked_repeat_4d(RunnerGraph& graph, ggml_tensor* input, uint64_t ne0, uint64_t ne1, uint64_t ne2,
                                uint64_t ne3);
CheckedTensor checked_transpose(RunnerGraph& graph, ggml_tensor* x);
CheckedTensor checked_permute(RunnerGraph& graph, ggml_tensor* x, uint32_t ax0, uint32_t ax1, uint32_t ax2,
                              uint32_t ax3);
CheckedTensor checked_cont(RunnerGraph& graph, ggml_tensor* x);
// x itself when its elements already lie in order (a permutation that only moves dimensions of one
// element, a view of one row), else a contiguous copy: a graph spares a node that only copies.
CheckedTensor checked_contiguous(RunnerGraph& graph, ggml_tensor* x);

struct HeadShape {
    uint64_t head_dim;
    uint64_t heads;
    uint64_t tokens;
};

// [heads x head_dim, tokens] split into heads and permuted; labels: reshape, permute, cont.
ggml_tensor* reshape_3d_permute(GraphBuilder& b, ggml_tensor* x, uint64_t d0, uint64_t d1, uint64_t d2,
                                const std::array<uint32_t, 4>& axes, bool make_contiguous,
                                const std::array<const char*, 3>& labels);
Labelled<TensorHandle> reshape_3d_permute(RunnerGraph& graph, ggml_tensor* x, uint64_t d0, uint64_t d1, uint64_t d2,
                                          const std::array<uint32_t, 4>& axes, bool make_contiguous,
                                          const std::array<const char*, 3>& labels);

// How the values are merged: products at f32 accumulation, and heads whose merged rows already lie in
// order kept as they are (a one-token step's) instead of copied.
struct ValueMerge {
    bool f32_products = false;
    bool copy_only_when_needed = false;
};
// Probabilities [keys, queries, heads] times values [head_dim, keys, heads], heads merged back to
// [head_dim·heads, tokens]; labels: values transposed (permute, cont), product, merge (permute,
// cont, reshape).
ggml_tensor* merge_attention_values(GraphBuilder& b, ggml_tensor* v, ggml_tensor* probabilities, const HeadShape& shape,
                                    const std::array<const char*, 6>& labels, const ValueMerge& merge = {});
Labelled<TensorHandle> merge_attention_values(RunnerGraph& graph, ggml_tensor* v, ggml_tensor* probabilities,
                                              const HeadShape& shape, const std::array<const char*, 6>& labels);

}  // namespace vestral::ggml_runtime
