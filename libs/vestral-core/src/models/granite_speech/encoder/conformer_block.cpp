/*
 * Adds one conformer layer to a graph that is still being built; no numbers are computed here. The
 * data passes through a half-step feed-forward, block attention, the convolution module, a second
 * half-step and a final norm, keeping its [H, T] shape between them. Attention works on blocks of
 * C frames and may need padding, which it crops again before its residual. The distances, mask and
 * padding come from the caller and are shared by the layers.
 */
#include "models/granite_speech/encoder/conformer_block.h"

#include <cmath>

#include "nn/attention.h"
#include "nn/depthwise_time_conv.h"
#include "nn/glu.h"
#include "nn/linear.h"
#include "nn/norm.h"

namespace vestral::models::granite_speech {

using namespace ggml_runtime;

// Follows the field order of `GraniteSpeechEncoderLayerWeights`: six for ff1, seven for attention,
// seven for convolution, six for ff2 and two for the last norm. Change the two together.
const std::array<const char*, 28> kGraniteEncoderLayerSuffixes = {
    "ff1.pre_norm.weight",  "ff1.pre_norm.bias",   "ff1.up_proj.weight",  "ff1.up_proj.bias",   "ff1.down_proj.weight",    "ff1.down_proj.bias",
    "attn.pre_norm.weight", "attn.pre_norm.bias",  "attn.to_q.weight",    "attn.to_kv.weight",  "attn.to_out.weight",      "attn.to_out.bias",
    "attn.rel_pos_emb.weight", "conv.norm.weight", "conv.norm.bias",      "conv.up_conv.weight", "conv.up_conv.bias",      "conv.depth_conv.conv.weight",
    "conv.down_conv.weight", "conv.down_conv.bias", "ff2.pre_norm.weight", "ff2.pre_norm.bias",  "ff2.up_proj.weight",      "ff2.up_proj.bias",
    "ff2.down_proj.weight", "ff2.down_proj.bias",  "post_norm.weight",    "post_norm.bias"};

namespace {

using nn::GraphBuilder;

ggml_tensor* block_attention(GraphBuilder& b, ggml_tensor* x, const GraniteBlockInputs& in, const GraniteSpeechEncoderLayerWeights& w,
                             const GraniteSpeechEncoderMetadata& m) {
    constexpr const char* L = "attn";
    const std::uint64_t d = m.dim_head, n = m.num_heads, a = n * d, c = m.context_size, blocks = in.blocks, tp = blocks * c, rel_rows = 2 * m.max_pos_emb + 1;
    ggml_tensor* padded = nn::layer_norm(b, x, m.layer_norm_eps, w.attn_norm_weight, w.attn_norm_bias, {L, L, L});
    // Padding is added after the norm, so the extra rows are true zeros; normalizing them would
    // turn them into the norm's bias.
    if (in.zero_pad != nullptr) padded = b.concat(padded, in.zero_pad, 1, L);
    ggml_tensor* q = b.mul_mat(w.to_q, padded, L);
    ggml_tensor* kv = b.mul_mat(w.to_kv, padded, L);
    // One projection yields both: the first half of each row is the keys, the second half the
    // values.
    const nn::Halves split = nn::split_halves(b, kv, a, tp, {L, L, L, L});
    ggml_tensor* qb = b.reshape_4d(q, d, n, c, blocks, L);
    const auto heads = [&](ggml_tensor* t) { return nn::split_heads_batched(b, t, {d, n, c}, blocks, true, {L, L, L}); };
    ggml_tensor* qh = heads(q);
    ggml_tensor* scores = b.mul_mat(heads(split.first), qh, L);  // [C keys, C queries, N, B]
    // Shaw positions: the embedding of each (query, key) distance dotted with the query.
    ggml_tensor* table = b.reshape_2d(w.rel_pos_emb, d, rel_rows, L);
    // Distances are stored query by query with the key index fastest, so the gathered rows reshape
    // to [d, C keys, 1, C queries]. The 1 broadcasts over the blocks.
    ggml_tensor* by_query = b.reshape_4d(b.get_rows(table, in.distances, L), d, c, 1, c, L);
    // Moves the query position to the last axis, giving [d, N, B, C queries], so each query meets
    // its own table of key distances.
    ggml_tensor* qr = b.cont(b.permute(qb, 0, 1, 3, 2, L), L);
    ggml_tensor* pos_raw = b.mul_mat(by_query, qr, L);  // [C keys, N, B, C queries]
    // Reorders to [C keys, C queries, N, B], the layout of `scores`, so the two can be added.
    ggml_tensor* pos = b.cont(b.permute(pos_raw, 0, 2, 3, 1, L), L);
    // The scale applies to the content and position scores together, 1/8 for d = 64, and the mask
    // is added unscaled. The mask's third axis of 1 broadcasts over the heads.
    ggml_tensor* probs = b.soft_max_ext(b.add(scores, pos, L), in.mask, 1.0f / std::sqrt(static_cast<float>(d)), 0.0f, L);
    // The value heads stay a view: the merge copies them once.
    ggml_tensor* v_heads = nn::split_heads_batched(b, split.second, {d, n, c}, blocks, false, {L, L, L});
    ggml_tensor* o = merge_attention_values(b, v_heads, probs, {d, n, tp}, {L, L, L, L, L, L});
    // Drops the padded rows so the residual matches `x`: with 450 frames and C = 200, 600 rows are
    // cut to 450.
    if (in.frames < tp) o = b.view_2d(o, a, in.frames, a * sizeof(float), 0, L);
    return b.add(x, nn::linear(b, b.cont(o, L), w.to_out_weight, w.to_out_bias, L), "attn_residual");
}

ggml_tensor* block_conv_module(GraphBuilder& b, ggml_tensor* x, const GraniteBlockInputs& in, const GraniteSpeechEncoderLayerWeights& w,
                               const GraniteBatchNormPair& bn, const GraniteSpeechEncoderMetadata& m) {
    constexpr const char* L = "conv";
    const std::uint64_t inner = m.conv_expansion_factor * m.hidden_dim, t = in.frames;
    ggml_tensor* y = nn::layer_norm(b, x, m.layer_norm_eps, w.conv_norm_weight, w.conv_norm_bias, {L, L, L});
    ggml_tensor* u = nn::linear(b, y, w.up_conv_weight, w.up_conv_bias, L);
    ggml_tensor* gated = nn::glu(b, u, L);
    // Runs over the whole time axis rather than per block, so this is where neighbouring attention
    // blocks exchange information.
    ggml_tensor* dw = nn::depthwise_time_conv(b, gated, w.depth_conv, inner, m.conv_kernel_size, {L, L, L, L});
    ggml_tensor* c = b.reshape_2d(b.cont(dw, L), inner, t, L);
    // With its statistics fixed, batch norm is one multiply and one add per channel: scale 0.5 and
    // shift 1 turn 4 into 3 before the SiLU.
    ggml_tensor* act = b.silu(b.add(b.mul(c, bn.scale, L), bn.shift, L), L);
    return b.add(x, nn::linear(b, act, w.down_conv_weight, w.down_conv_bias, L), "conv_residual");
}

}  // namespace

ggml_tensor* granite_conformer_block(GraphBuilder& b, ggml_tensor* x, const GraniteBlockInputs& in, const GraniteSpeechEncoderLayerWeights& w,
                                     const GraniteBatchNormPair& bn, const GraniteSpeechEncoderMetadata& m) {
    const float eps = m.layer_norm_eps;
    ggml_tensor* y = nn::ffn_half_step(b, x, eps, 0.5f, w.ff1, nn::one_label_half_step("ff1"));
    y = block_conv_module(b, block_attention(b, y, in, w, m), in, w, bn, m);
    y = nn::ffn_half_step(b, y, eps, 0.5f, w.ff2, nn::one_label_half_step("ff2"));
    constexpr const char* post = "post_norm";
    return nn::layer_norm(b, y, eps, w.post_norm_weight, w.post_norm_bias, {post, post, post});
}

}  // namespace vestral::models::granite_speech
