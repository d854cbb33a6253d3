/*
 * Builds SAN-M encoder layers as graph nodes and chains them into a two-stack encoder. In a block,
 * one projection yields q, k and v as windows of the same rows; attention reads all three by
 * heads, while the memory convolution reads v by channels, and the two results are summed before
 * the feed-forward part. The encoder threads a single tensor through its blocks, so the order of
 * the calls is the order of the layers. Nothing is computed here: the functions only add nodes
 * through the builder.
 */
#include "nn/sanm.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "nn/attention.h"
#include "nn/depthwise_time_conv.h"
#include "nn/ffn.h"
#include "nn/norm.h"

namespace vestral::nn {

using namespace ggml_runtime;

namespace {

// Window `index` of the fused projection as [head_dim, T, heads], a view; copied out when
// `contiguous`. Labels: view, permute, cont.
ggml_tensor* qkv_heads(GraphBuilder& b, ggml_tensor* qkv, const SanmBlockConfig& c, uint64_t index, bool contiguous,
                       const std::array<const char*, 3>& labels) {
    // Offsets are in f32 bytes and need head_dim · n_heads == d_model. With d_model 512 and 8
    // heads of 64, heads lie 256 bytes apart, frames 6144 (three windows of 2048), and v, index 2,
    // starts at byte 4096.
    const uint64_t row_bytes = c.d_model * sizeof(float);
    ggml_tensor* split = b.view_3d(qkv, c.head_dim, c.n_heads, c.n_frames, c.head_dim * sizeof(float), 3 * row_bytes,
                                   index * row_bytes, labels[0]);
    // Swaps the head and time axes by changing strides only, so the result is not contiguous
    // unless it is copied out.
    ggml_tensor* heads = b.permute(split, 0, 2, 1, 3, labels[1]);
    return contiguous ? b.cont(heads, labels[2]) : heads;
}

// Depthwise convolution of v along time, back in [d_model, T], plus v.
ggml_tensor* fsmn_memory(GraphBuilder& b, ggml_tensor* v, ggml_tensor* kernel, const SanmBlockConfig& c) {
    ggml_tensor* m = depthwise_time_conv(b, v, kernel, c.d_model, c.fsmn_kernel,
                                         {"ggml_reshape_4d(sanm_fsmn_weight)", "ggml_permute(sanm_fsmn_in)",
                                          "ggml_conv_2d_dw(sanm_fsmn)", "ggml_permute(sanm_fsmn_out)"});
    // v is added back here, so the memory term already carries its own residual when the block
    // sums it with the attention output.
    return b.add(b.reshape_2d(m, c.d_model, c.n_frames, "ggml_reshape_2d(sanm_fsmn_out)"), v, "ggml_add(sanm_fsmn_residual)");
}

ggml_tensor* composed_attention(GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, const HeadShape& shape) {
    // The product runs over the first axis, head_dim, and gives [T keys, T queries, heads]; the
    // softmax below therefore normalises over the keys of each query.
    ggml_tensor* scores = b.mul_mat(b.cont(k, "ggml_cont(sanm_k)"), q, "ggml_mul_mat(sanm_scores)");
    // Keeps the spread of the dot products independent of head size; for head_dim 64 the factor is
    // 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(shape.head_dim));
    ggml_tensor* probs = b.soft_max(b.scale(scores, scale, "ggml_scale(sanm_scores)"), "ggml_soft_max(sanm_scores)");
    return merge_attention_values(b, v, probs, shape,
                                  {"ggml_permute(sanm_v_t)", "ggml_cont(sanm_v_t)", "ggml_mul_mat(sanm_ctx)",
                                   "ggml_permute(sanm_ctx_merge)", "ggml_cont(sanm_ctx_merge)", "ggml_reshape_2d(sanm_ctx_merge)"});
}

}  // namespace

ggml_tensor* sanm_block(GraphBuilder& b, ggml_tensor* x, const SanmBlockConfig& c, const SanmBlockWeights& w) {
    const uint64_t d = c.d_model, t = c.n_frames;
    const HeadShape shape{c.head_dim, c.n_heads, t};
    // This norm works on the input width in_dim, so its weights have that length; the projection
    // after it changes the width to 3 · d_model.
    ggml_tensor* h = layer_norm(b, x, c.norm_eps, w.attn_norm_weight, w.attn_norm_bias,
                                {"ggml_norm(layer_norm)", "sanm_attn_norm", "sanm_attn_norm"});
    // The product is contiguous: q, k and v are views of it, which flash attention and the FSMN
    // memory read in place; the composed path multiplies by v's rows as a matrix of their own.
    ggml_tensor* qkv = linear(b, h, {w.qkv_weight, w.qkv_bias, false, "ggml_mul_mat(sanm_qkv)", "ggml_add(sanm_qkv_bias)"});
    // Decided once, because the choice also settles whether v is copied out below; the two must
    // agree.
    const bool flash = use_flash_path(b.graph(), c.use_flash_attention, c.head_dim);
    ggml_tensor* qh = qkv_heads(b, qkv, c, 0, false, {"ggml_view_3d(sanm_q)", "ggml_permute(sanm_q)", "ggml_cont(sanm_q)"});
    ggml_tensor* kh = qkv_heads(b, qkv, c, 1, false, {"ggml_view_3d(sanm_k)", "ggml_permute(sanm_k)", "ggml_cont(sanm_k)"});
    // v as a column window of the fused projection, read in place (rows three windows apart).
    const uint64_t row_bytes = d * sizeof(float);
    ggml_tensor* v = b.view_2d(qkv, d, t, 3 * row_bytes, 2 * row_bytes, "ggml_view_2d(sanm_v)");
    ggml_tensor* fsmn = fsmn_memory(b, v, w.fsmn_kernel, c);
    ggml_tensor* vh = qkv_heads(b, qkv, c, 2, !flash, {"ggml_view_3d(sanm_v)", "ggml_permute(sanm_v)", "ggml_cont(sanm_v)"});
    ggml_tensor* a = flash ? flash_attention_merged(b, qh, kh, vh, nullptr, shape, "ggml_flash_attn_ext(sanm_attn)",
                                                    "ggml_reshape_2d(sanm_flash_merge)")
                           : composed_attention(b, qh, kh, vh, shape);

    ggml_tensor* o = linear(b, a, {w.out_weight, w.out_bias, false, "ggml_mul_mat(sanm_attn_out)", "ggml_add(sanm_attn_out_bias)"});
    // The memory joins after the output projection, so it bypasses out_weight and stays in the
    // block even when the input residual is left out.
    ggml_tensor* y = b.add(o, fsmn, "ggml_add(sanm_fsmn_mem)");
    // x can only be added when the widths match: a first layer taking 560 features into a d_model
    // of 512 has no input residual, and later layers of 512 do.
    if (c.in_dim == c.d_model) y = b.add(x, y, "ggml_add(sanm_attn_residual)");
    ggml_tensor* n = layer_norm(b, y, c.norm_eps, w.ffn_norm_weight, w.ffn_norm_bias,
                                {"ggml_norm(layer_norm)", "sanm_ffn_norm", "sanm_ffn_norm"});
    // The feed-forward part reads the normalised n, while y goes in unnormalised as the residual.
    return ffn(b, n, y, FfnActivation::Relu, std::nullopt, {"ggml_relu(sanm_ffn)", "ggml_add(sanm_ffn_residual)", nullptr},
               {w.ffn_up_weight, w.ffn_up_bias, false, "ggml_mul_mat(sanm_ffn_up)", "ggml_add(sanm_ffn_up_bias)"},
               {w.ffn_down_weight, w.ffn_down_bias, false, "ggml_mul_mat(sanm_ffn_down)", "ggml_add(sanm_ffn_down_bias)"});
}

Labelled<TensorHandle> sanm_block_graph(RunnerGraph& graph, ggml_tensor* x, const SanmBlockConfig& config,
                                        const SanmBlockWeights& weights) {
    GraphBuilder b(graph);
    return b.result(sanm_block(b, x, config, weights));
}

uint64_t sanm_node_capacity(uint64_t layers, uint64_t others) {
    // Above 2^56 layers the sum could pass 2^63, beyond which bit_ceil has no representable
    // result. At or below it, 64 · layers is at most 2^62, which leaves as much again for the
    // others.
    if (layers > (uint64_t{1} << 56)) return uint64_t{1} << 63;
    // For example, 70 layers and 500 other nodes need 4980 and get 8192; 10 layers and 100 others
    // need 740 and get the floor of 4096.
    return std::max(uint64_t{4096}, std::bit_ceil(64 * layers + others));
}

// The config is taken by value because in_dim is rewritten for each layer; the caller's copy stays
// as it was.
ggml_tensor* sanm_encoder(GraphBuilder& b, ggml_tensor* x, SanmBlockConfig config, const SanmEncoderWeights& weights,
                          std::vector<ggml_tensor*>* states) {
    // Captures x by reference: each block's output replaces it and feeds the next block. An empty
    // stack leaves x unchanged.
    auto run_stack = [&](const std::vector<SanmLayer>& stack) {
        for (const SanmLayer& layer : stack) {
            config.in_dim = layer.input_width;
            x = sanm_block(b, x, config, layer.weights);
            if (states) states->push_back(x);
        }
    };
    auto norm = [&](SanmNormWeights w, const char* label) {
        return layer_norm(b, x, config.norm_eps, w.weight, w.bias, {"ggml_norm(layer_norm)", label, label});
    };
    run_stack(weights.encoder);
    // The normalised tensor becomes the input of the second stack. It is not added to the states,
    // which hold block outputs before either closing norm.
    x = norm(weights.after_norm, "enc_after_norm");
    run_stack(weights.tp);
    return norm(weights.tp_norm, "tp_norm");
}

}  // namespace vestral::nn
