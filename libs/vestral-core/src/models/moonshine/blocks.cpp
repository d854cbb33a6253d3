#include "models/moonshine/blocks.h"

#include <cmath>
#include <limits>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "nn/attention.h"
#include "nn/norm.h"

namespace vestral::models::moonshine {

using namespace ggml_runtime;
using nn::at;

Labelled<TensorHandle> weighted_layer_norm(RunnerGraph& g, ggml_tensor* x, ggml_tensor* gamma, const char* label) {
    return nn::layer_norm_graph(g, x, 1e-5f, gamma, nullptr, {"ggml_norm(weighted_ln)", label, label});
}

Labelled<TensorHandle> project_with_lora(RunnerGraph& g, ggml_tensor* weight, const nn::LoraPair& lora, ggml_tensor* x, const char* label) {
    return at(label, nn::linear_graph(g, weight, x, lora, false));
}

namespace {

// [hd, H, n·S] → [hd, n, H(, S)] as a view (rows of hd stay contiguous).
Labelled<TensorHandle> head_view(RunnerGraph& g, ggml_tensor* x, std::uint64_t hd, std::uint64_t heads, std::uint64_t n, std::uint64_t n_seq,
                                 const char* permute) {
    ggml_tensor* shaped = x;
    if (n_seq > 1) {
        VESTRAL_NN_STEP(four, at("ggml_reshape_4d(batch_attn)", checked_reshape_4d(g, x, hd, heads, n, n_seq)));
        shaped = four->tensor;
    }
    return at(permute, checked_permute(g, shaped, 0, 2, 1, 3));
}

// The same, contiguous (a one-token step's heads already are).
Labelled<TensorHandle> per_head(RunnerGraph& g, ggml_tensor* x, std::uint64_t hd, std::uint64_t heads, std::uint64_t n, std::uint64_t n_seq,
                                const char* permute, const char* label) {
    VESTRAL_NN_STEP(permuted, head_view(g, x, hd, heads, n, n_seq, permute));
    return at(label, checked_contiguous(g, permuted->tensor));
}

Labelled<TensorHandle> rotated(RunnerGraph& g, ggml_tensor* x, ggml_tensor* positions, const MoonshineGeometry& geo, std::uint64_t n,
                               const char* label, std::uint64_t n_seq) {
    VESTRAL_NN_STEP(heads, at("ggml_reshape_3d(rope)", checked_reshape_3d(g, x, geo.head_dim, geo.n_heads, n * n_seq)));
    if (geo.max_ctx > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::unexpected(nn::labelled_refusal("rope_params", "ggml_rope_ext n_ctx_orig exceeds ggml int boundary"));
    }
    RopeParams p;
    p.n_dims = geo.rotary_dim;
    p.mode = 0;
    p.n_ctx_orig = static_cast<std::int32_t>(geo.max_ctx);
    p.freq_base = geo.rope_theta;
    return at(label, checked_rope_ext(g, heads->tensor, positions, p));
}

}  // namespace

Labelled<TensorHandle> rope_heads(RunnerGraph& g, ggml_tensor* x, ggml_tensor* positions, const MoonshineGeometry& geo, std::uint64_t n,
                                  const char* label, std::uint64_t n_seq) {
    VESTRAL_NN_STEP(r, rotated(g, x, positions, geo, n, label, n_seq));
    return per_head(g, r->tensor, geo.head_dim, geo.n_heads, n, n_seq, "ggml_permute(rope_attn)", label);
}

Labelled<TensorHandle> rope_head_view(RunnerGraph& g, ggml_tensor* x, ggml_tensor* positions, const MoonshineGeometry& geo, std::uint64_t n,
                                      const char* label) {
    VESTRAL_NN_STEP(r, rotated(g, x, positions, geo, n, label, 1));
    return head_view(g, r->tensor, geo.head_dim, geo.n_heads, n, 1, "ggml_permute(rope_attn)");
}

Labelled<TensorHandle> split_heads(RunnerGraph& g, ggml_tensor* x, std::uint64_t head_dim, std::uint64_t heads, std::uint64_t n, const char* label,
                                   std::uint64_t n_seq) {
    VESTRAL_NN_STEP(shaped, at("ggml_reshape_3d(attn)", checked_reshape_3d(g, x, head_dim, heads, n * n_seq)));
    return per_head(g, shaped->tensor, head_dim, heads, n, n_seq, "ggml_permute(attn)", label);
}

Labelled<TensorHandle> split_head_view(RunnerGraph& g, ggml_tensor* x, std::uint64_t head_dim, std::uint64_t heads, std::uint64_t n, const char* label) {
    VESTRAL_NN_STEP(shaped, at(label, checked_reshape_3d(g, x, head_dim, heads, n)));
    return head_view(g, shaped->tensor, head_dim, heads, n, 1, "ggml_permute(attn)");
}

Labelled<TensorHandle> moonshine_attention(RunnerGraph& g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, std::uint64_t head_dim,
                                           std::uint64_t d_model, std::uint64_t columns) {
    const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
    VESTRAL_NN_STEP(vt, at("ggml_permute(attn_v_t)", checked_permute(g, v, 1, 0, 2, 3)));
    VESTRAL_NN_STEP(vt_cont, at("ggml_cont(attn_v_t)", checked_cont(g, vt->tensor)));
    VESTRAL_NN_STEP(scores, at("ggml_mul_mat(attn_scores)", checked_mul_mat(g, k, q, false)));
    VESTRAL_NN_STEP(probs, at("ggml_soft_max_ext(attn_scores)", checked_soft_max_ext(g, scores->tensor, mask, scale, 0.0f)));
    VESTRAL_NN_STEP(context, at("ggml_mul_mat(attn_ctx)", checked_mul_mat(g, vt_cont->tensor, probs->tensor, false)));
    VESTRAL_NN_STEP(merged, at("ggml_permute(attn_merge)", checked_permute(g, context->tensor, 0, 2, 1, 3)));
    VESTRAL_NN_STEP(merged_cont, at("ggml_cont(attn_merge)", checked_contiguous(g, merged->tensor)));
    return at("ggml_reshape_2d(attn_merge)", checked_reshape_2d(g, merged_cont->tensor, d_model, columns));
}

Labelled<TensorHandle> moonshine_head_attention(RunnerGraph& g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, std::uint64_t head_dim,
                                                std::uint64_t d_model, std::uint64_t columns) {
    if (!nn::use_flash_path(g, true, head_dim)) return moonshine_attention(g, q, k, v, mask, head_dim, d_model, columns);
    nn::GraphBuilder b(g);
    return b.result(nn::flash_attention_merged(b, q, k, v, mask, {head_dim, d_model / head_dim, columns}, "ggml_flash_attn_ext(attn)", "ggml_reshape_2d(attn_merge)"));
}

}  // namespace vestral::models::moonshine
