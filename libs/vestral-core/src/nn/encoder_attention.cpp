/*
 * Builds the fused attention step of an encoder block and joins its heads back into rows. The path
 * choice is a separate call: flash_attention_merged doesn't check the head width itself, so
 * callers consult use_flash_path first.
 */
#include "nn/encoder_attention.h"

#include <cmath>

#include "ggml_runtime/checked_ops/attention.h"

namespace vestral::nn {

using namespace ggml_runtime;

bool use_flash_path(const RunnerGraph& graph, bool asked, uint64_t head_dim) {
    return asked && flash_attn_head_dim_supported(graph, head_dim);
}

Labelled<TensorHandle> flash_attention_merged(RunnerGraph& g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                              ggml_tensor* mask, const HeadShape& shape, const char* attention_label,
                                              const char* merge_label) {
    const float scale = 1.0f / std::sqrt(static_cast<float>(shape.head_dim));
    VESTRAL_NN_STEP(attn, at(attention_label, checked_flash_attn_ext(g, q, k, v, mask, scale, 0.0f, 0.0f, false)));
    uint64_t width;
    // A wrapped product could pass for a real width, so overflow becomes 0.
    if (__builtin_mul_overflow(shape.head_dim, shape.heads, &width)) width = 0;  // refused by the reshape
    return at(merge_label, checked_reshape_2d(g, attn->tensor, width, shape.tokens));
}

}  // namespace vestral::nn
