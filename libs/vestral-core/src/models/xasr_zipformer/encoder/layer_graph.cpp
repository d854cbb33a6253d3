#include "models/xasr_zipformer/encoder/layer_graph.h"

#include <fmt/format.h>

#include <cmath>

#include "execution/loaded_weight_set.h"
#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/conv.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "ggml_runtime/graph_compute.h"
#include "models/xasr_zipformer/encoder/host_inputs.h"
#include "models/xasr_zipformer/import/tensor_contract.h"
#include "nn/labelled.h"

namespace vestral::models::xasr_zipformer {

using namespace ggml_runtime;
using nn::at;
using T = Labelled<TensorHandle>;

namespace {


// A strided [width, frames] part of each frame of x, from value `first`, made contiguous.
T columns(RunnerGraph& g, ggml_tensor* x, std::uint64_t first, std::uint64_t width, const char* label) {
    VESTRAL_NN_STEP(v, at(label, checked_view_2d(g, x, width, ne(x, 1), x->nb[1], first * sizeof(float))));
    return at(label, checked_cont(g, v->tensor));
}

// The last `keep` frames of a [width, frames] tensor.
T last_frames(RunnerGraph& g, ggml_tensor* x, std::uint64_t keep, const char* label) {
    VESTRAL_NN_STEP(v, at(label, checked_view_2d(g, x, ne(x, 0), keep, x->nb[1], (ne(x, 1) - keep) * x->nb[1])));
    return at(label, checked_cont(g, v->tensor));
}

T permuted(RunnerGraph& g, ggml_tensor* x, std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint32_t p0, std::uint32_t p1, std::uint32_t p2,
           const char* label) {
    VESTRAL_NN_STEP(r, at(label, checked_reshape_3d(g, x, a, b, c)));
    VESTRAL_NN_STEP(p, at(label, checked_permute(g, r->tensor, p0, p1, p2, 3)));
    return at(label, checked_cont(g, p->tensor));
}

// [width, chunks·frames] as [dim, frames, heads, chunks], width = dim·heads.
T chunk_heads(RunnerGraph& g, ggml_tensor* x, std::uint64_t dim, std::uint64_t heads, std::uint64_t frames, std::uint64_t chunks, const char* label) {
    VESTRAL_NN_STEP(r, at(label, checked_reshape_4d(g, x, dim, heads, frames, chunks)));
    VESTRAL_NN_STEP(p, at(label, checked_permute(g, r->tensor, 0, 2, 1, 3)));
    return at(label, checked_cont(g, p->tensor));
}

// softmax over keys of (content + relative-position scores + mask): [K, T, H], and the new key cache.
struct AttentionWeights {
    ggml_tensor* weights;
    ggml_tensor* new_keys;
};

Labelled<AttentionWeights> attention_weights(RunnerGraph& g, XasrGraphInputs& in, const XasrBoundTensors& bound, const std::string& p,
                                             const XasrEncoderLayerWeights& w, const XasrLayerGeometry& geo, ggml_tensor* key_cache, ggml_tensor* x0) {
    const std::uint64_t t = geo.frames, b = geo.chunks, l = geo.left, h = geo.heads, q = geo.query_dim, hq = h * q;
    const std::uint64_t d = w.self_attn_weights_linear_pos.input_dim, pw = w.self_attn_weights_linear_pos.output_dim;
    if (t == 0 || b == 0 || l == 0 || h == 0 || q == 0 || d == 0 || pw == 0) {
        return std::unexpected(nn::labelled_refusal("xasr_attention", "xasr self attention weights dimensions must be positive"));
    }
    if (pw % h != 0) return std::unexpected(nn::labelled_refusal("xasr_attention", "xasr self attention pos output dim must be divisible by num_heads"));
    const std::uint64_t k = l + t, r = l + 2 * t - 1, pd = pw / h;
    VESTRAL_NN_STEP(in_w, bound(p + ".self_attn_weights.in_proj.weight"));
    VESTRAL_NN_STEP(in_b, bound(p + ".self_attn_weights.in_proj.bias"));
    VESTRAL_NN_STEP(pos_w, bound(p + ".self_attn_weights.linear_pos.weight"));
    VESTRAL_NN_STEP(proj, xasr_linear(g, *in_w, x0, *in_b, "xasr_attn_in_proj"));
    VESTRAL_NN_STEP(query, columns(g, proj->tensor, 0, hq, "xasr_attn_query"));
    VESTRAL_NN_STEP(key, columns(g, proj->tensor, hq, hq, "xasr_attn_key"));
    VESTRAL_NN_STEP(pos_query, columns(g, proj->tensor, 2 * hq, pw, "xasr_attn_pos_query"));
    VESTRAL_NN_STEP(keys, at("xasr_attn_keys", checked_concat(g, key_cache, key->tensor, 1)));
    VESTRAL_NN_STEP(new_keys, last_frames(g, keys->tensor, l, "xasr_attn_new_key_cache"));
    auto table = xasr_relative_position_table(l, t, d);
    if (!table) return std::unexpected(LabelledGraphError{"xasr_stack0_attn_pos", graph_error::unsupported(table.error().c_str())});
    VESTRAL_NN_STEP(table_in, in.add(g, {d, r}, std::move(*table), "xasr_stack0_attn_pos"));
    auto mask = xasr_left_context_mask(l, t, geo.valid_left);
    if (!mask) return std::unexpected(LabelledGraphError{"xasr_stack0_attn_mask", graph_error::unsupported(mask.error().c_str())});
    VESTRAL_NN_STEP(mask_in, in.add(g, {k, t}, std::move(*mask), "xasr_stack0_attn_mask"));
    VESTRAL_NN_STEP(pe, at("xasr_attn_pos_proj", checked_mul_mat(g, *pos_w, table_in->tensor, false)));
    VESTRAL_NN_STEP(qh, chunk_heads(g, query->tensor, q, h, t, b, "xasr_attn_query_heads"));
    VESTRAL_NN_STEP(kh, permuted(g, keys->tensor, q, h, l + b * t, 0, 2, 1, "xasr_attn_key_heads"));
    // Chunk j's keys: the window of l + t rows from row j·t of the cache and all chunks' keys.
    VESTRAL_NN_STEP(window, at("xasr_attn_key_windows", checked_window_view_4d(g, kh->tensor, q, k, h, b, kh->tensor->nb[1], kh->tensor->nb[2],
                                                                               t * kh->tensor->nb[1], 0)));
    VESTRAL_NN_STEP(ph, chunk_heads(g, pos_query->tensor, pd, h, t, b, "xasr_attn_pos_query_heads"));
    VESTRAL_NN_STEP(peh, permuted(g, pe->tensor, pd, h, r, 0, 2, 1, "xasr_attn_pos_heads"));
    VESTRAL_NN_STEP(content, at("xasr_attn_content_scores", checked_mul_mat(g, window->tensor, qh->tensor, true)));
    VESTRAL_NN_STEP(raw, at("xasr_attn_pos_scores", checked_mul_mat(g, peh->tensor, ph->tensor, true)));
    ggml_tensor* positional = raw->tensor;
    if (t > 1) {
        // Query i meets key j through table row T - 1 - i + j.
        VESTRAL_NN_STEP(shift, at("xasr_attn_rel_shift", checked_view_4d(g, raw->tensor, k, t, h, b, (r - 1) * sizeof(float), raw->tensor->nb[2],
                                                                            raw->tensor->nb[3], (t - 1) * sizeof(float))));
        VESTRAL_NN_STEP(shifted, at("xasr_attn_rel_shift", checked_cont(g, shift->tensor)));
        positional = shifted->tensor;
    }
    VESTRAL_NN_STEP(scores, at("xasr_attn_scores", checked_add(g, content->tensor, positional)));
    VESTRAL_NN_STEP(weights, at("xasr_attn_softmax", checked_soft_max_ext(g, scores->tensor, mask_in->tensor, 1.0f, 0.0f)));
    return AttentionWeights{weights->tensor, new_keys->tensor};
}

// Σ_k w[k, t] value[k] per head and chunk, chunk j's keys the window from value j·frames, with the
// first `heads` heads of the weights [K, frames, H, chunks]: [V, chunks·frames].
T weighted_values(RunnerGraph& g, ggml_tensor* values, ggml_tensor* weights, std::uint64_t heads, std::uint64_t frames, std::uint64_t chunks,
                  const char* label) {
    const std::uint64_t width = ne(values, 0), all_keys = ne(values, 1), keys = ne(weights, 0), head_dim = width / heads;
    if (ne(weights, 2) < heads) return std::unexpected(nn::labelled_refusal(label, "xasr attention weighted values require more heads than the weights provide"));
    if (width % heads != 0) return std::unexpected(nn::labelled_refusal(label, "xasr attention weighted values value_dim must be divisible by num_heads"));
    VESTRAL_NN_STEP(vh, permuted(g, values, head_dim, heads, all_keys, 1, 2, 0, label));
    VESTRAL_NN_STEP(window, at(label, checked_window_view_4d(g, vh->tensor, keys, head_dim, heads, chunks, vh->tensor->nb[1], vh->tensor->nb[2],
                                                             frames * sizeof(float), 0)));
    ggml_tensor* w = weights;
    if (ne(weights, 2) > heads) {
        VESTRAL_NN_STEP(first, at(label, checked_view_4d(g, weights, keys, frames, heads, chunks, weights->nb[1], weights->nb[2], weights->nb[3], 0)));
        w = first->tensor;
    }
    VESTRAL_NN_STEP(out, at(label, checked_mul_mat(g, window->tensor, w, true)));
    VESTRAL_NN_STEP(back, at(label, checked_permute(g, out->tensor, 0, 2, 1, 3)));
    VESTRAL_NN_STEP(cont, at(label, checked_cont(g, back->tensor)));
    return at(label, checked_reshape_2d(g, cont->tensor, width, chunks * frames));
}

T feed_forward(RunnerGraph& g, const XasrBoundTensors& bound, const std::string& module, ggml_tensor* x) {
    VESTRAL_NN_STEP(in_w, bound(module + ".in_proj.weight"));
    VESTRAL_NN_STEP(in_b, bound(module + ".in_proj.bias"));
    VESTRAL_NN_STEP(out_w, bound(module + ".out_proj.weight"));
    VESTRAL_NN_STEP(out_b, bound(module + ".out_proj.bias"));
    return at("xasr_feed_forward", swoosh_l_feed_forward(g, x, {*in_w, *in_b, *out_w, *out_b}));
}

struct CachedResult {
    ggml_tensor* output;
    ggml_tensor* cache;
};

Labelled<CachedResult> self_attention(RunnerGraph& g, const XasrBoundTensors& bound, const std::string& module, ggml_tensor* x, ggml_tensor* weights,
                                      ggml_tensor* cache, const XasrLayerGeometry& geo) {
    VESTRAL_NN_STEP(in_w, bound(module + ".in_proj.weight"));
    VESTRAL_NN_STEP(in_b, bound(module + ".in_proj.bias"));
    VESTRAL_NN_STEP(out_w, bound(module + ".out_proj.weight"));
    VESTRAL_NN_STEP(out_b, bound(module + ".out_proj.bias"));
    VESTRAL_NN_STEP(v, xasr_linear(g, *in_w, x, *in_b, "xasr_self_attn_in_proj"));
    VESTRAL_NN_STEP(values, at("xasr_self_attn_values", checked_concat(g, cache, v->tensor, 1)));
    VESTRAL_NN_STEP(new_cache, last_frames(g, values->tensor, geo.left, "xasr_self_attn_new_cache"));
    VESTRAL_NN_STEP(z, weighted_values(g, values->tensor, weights, geo.heads, geo.frames, geo.chunks, "xasr_self_attn_weighted"));
    VESTRAL_NN_STEP(out, xasr_linear(g, *out_w, z->tensor, *out_b, "xasr_self_attn_out_proj"));
    return CachedResult{out->tensor, new_cache->tensor};
}

Labelled<CachedResult> nonlin_attention(RunnerGraph& g, const XasrBoundTensors& bound, const std::string& p, ggml_tensor* x, ggml_tensor* weights,
                                        ggml_tensor* cache, const XasrLayerGeometry& geo, std::uint64_t n) {
    if (n == 0) return std::unexpected(nn::labelled_refusal("xasr_nonlin", "xasr nonlin attention dimensions must be positive"));
    VESTRAL_NN_STEP(in_w, bound(p + ".nonlin_attention.in_proj.weight"));
    VESTRAL_NN_STEP(in_b, bound(p + ".nonlin_attention.in_proj.bias"));
    VESTRAL_NN_STEP(out_w, bound(p + ".nonlin_attention.out_proj.weight"));
    VESTRAL_NN_STEP(out_b, bound(p + ".nonlin_attention.out_proj.bias"));
    VESTRAL_NN_STEP(u, xasr_linear(g, *in_w, x, *in_b, "xasr_nonlin_in_proj"));
    VESTRAL_NN_STEP(s, columns(g, u->tensor, 0, n, "xasr_nonlin_s"));
    VESTRAL_NN_STEP(v, columns(g, u->tensor, n, n, "xasr_nonlin_x"));
    VESTRAL_NN_STEP(y, columns(g, u->tensor, 2 * n, n, "xasr_nonlin_y"));
    VESTRAL_NN_STEP(gate, at("xasr_nonlin_tanh", checked_tanh(g, s->tensor)));
    VESTRAL_NN_STEP(gated, at("xasr_nonlin_gate", checked_mul(g, v->tensor, gate->tensor)));
    VESTRAL_NN_STEP(values, at("xasr_nonlin_values", checked_concat(g, cache, gated->tensor, 1)));
    VESTRAL_NN_STEP(new_cache, last_frames(g, values->tensor, geo.left, "xasr_nonlin_new_cache"));
    VESTRAL_NN_STEP(z, weighted_values(g, values->tensor, weights, 1, geo.frames, geo.chunks, "xasr_nonlin_weighted"));
    VESTRAL_NN_STEP(zy, at("xasr_nonlin_y_gate", checked_mul(g, z->tensor, y->tensor)));
    VESTRAL_NN_STEP(out, xasr_linear(g, *out_w, zy->tensor, *out_b, "xasr_nonlin_out_proj"));
    return CachedResult{out->tensor, new_cache->tensor};
}

// A depthwise convolution along time of a time-major [n, C] input taken as `sequences` of n / sequences
// frames each, `pad` zeros on both sides of each: [n / sequences, sequences, C, 1].
T depthwise_time_conv(RunnerGraph& g, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, std::uint64_t pad, std::uint64_t sequences,
                      const char* label) {
    const std::uint64_t n = ne(x, 0), c = ne(x, 1), k = ne(kernel, 0);
    if (n == 0 || c == 0 || k == 0 || sequences == 0 || n % sequences != 0) {
        return std::unexpected(nn::labelled_refusal(label, "xasr depthwise conv dimensions must be positive"));
    }
    VESTRAL_NN_STEP(image, at(label, checked_reshape_4d(g, x, n / sequences, sequences, c, 1)));
    VESTRAL_NN_STEP(filter, at(label, checked_reshape_4d(g, kernel, k, 1, 1, c)));
    VESTRAL_NN_STEP(conv, at(label, checked_conv_2d_dw_direct(g, filter->tensor, image->tensor, {.s0 = 1, .s1 = 1, .p0 = pad, .p1 = 0})));
    VESTRAL_NN_STEP(b, at(label, checked_reshape_4d(g, bias, 1, 1, c, 1)));
    return at(label, checked_add(g, conv->tensor, b->tensor));
}

Labelled<CachedResult> conv_module(RunnerGraph& g, XasrGraphInputs& in, const XasrBoundTensors& bound, const std::string& module,
                                   const XasrConvModuleWeights& w, ggml_tensor* x, ggml_tensor* cache, const XasrLayerGeometry& geo) {
    const std::uint64_t c = geo.channels, t = geo.frames, n = geo.chunks, bt = n * t, causal = w.causal_conv.weight.dims[0];
    const std::uint64_t chunk = w.chunkwise_conv.weight.dims[0], k = chunk / 2;
    if (c == 0 || t == 0 || n == 0 || k == 0) return std::unexpected(nn::labelled_refusal("xasr_conv_module", "xasr convolution module dimensions must be positive"));
    if (causal != k + 1) return std::unexpected(nn::labelled_refusal("xasr_conv_module", "xasr convolution module cache_len must equal causal_kernel_len - 1"));
    VESTRAL_NN_STEP(in_w, bound(module + ".in_proj.weight"));
    VESTRAL_NN_STEP(in_b, bound(module + ".in_proj.bias"));
    VESTRAL_NN_STEP(causal_w, bound(module + ".depthwise_conv.causal_conv.weight"));
    VESTRAL_NN_STEP(causal_b, bound(module + ".depthwise_conv.causal_conv.bias"));
    VESTRAL_NN_STEP(chunk_w, bound(module + ".depthwise_conv.chunkwise_conv.weight"));
    VESTRAL_NN_STEP(chunk_b, bound(module + ".depthwise_conv.chunkwise_conv.bias"));
    VESTRAL_NN_STEP(out_w, bound(module + ".out_proj.weight"));
    VESTRAL_NN_STEP(out_b, bound(module + ".out_proj.bias"));
    auto scale = xasr_chunk_scale(w.chunkwise_conv_scale, c, t);
    if (!scale) return std::unexpected(LabelledGraphError{"xasr_conv_chunk_scale", graph_error::unsupported(scale.error().c_str())});
    VESTRAL_NN_STEP(scale_in, in.add(g, {t, 1, c, 1}, std::move(*scale), "xasr_conv_chunk_scale"));
    VESTRAL_NN_STEP(u, xasr_linear(g, *in_w, x, *in_b, "xasr_conv_in_proj"));
    VESTRAL_NN_STEP(a, columns(g, u->tensor, 0, c, "xasr_conv_glu"));
    VESTRAL_NN_STEP(b, columns(g, u->tensor, c, c, "xasr_conv_glu"));
    VESTRAL_NN_STEP(sig, at("xasr_conv_glu", checked_sigmoid(g, b->tensor)));
    VESTRAL_NN_STEP(glu, at("xasr_conv_glu", checked_mul(g, a->tensor, sig->tensor)));
    VESTRAL_NN_STEP(tm, at("xasr_conv_time_major", checked_transpose(g, glu->tensor)));
    VESTRAL_NN_STEP(time_major, at("xasr_conv_time_major", checked_cont(g, tm->tensor)));
    VESTRAL_NN_STEP(xc, at("xasr_conv_cached", checked_concat(g, cache, time_major->tensor, 0)));
    VESTRAL_NN_STEP(tail, at("xasr_conv_new_cache", checked_view_2d(g, xc->tensor, k, c, xc->tensor->nb[1], bt * sizeof(float))));
    VESTRAL_NN_STEP(new_cache, at("xasr_conv_new_cache", checked_cont(g, tail->tensor)));
    // Causal over the cache and every chunk as one sequence; chunkwise within each chunk.
    VESTRAL_NN_STEP(causal_out, depthwise_time_conv(g, xc->tensor, *causal_w, *causal_b, 0, 1, "xasr_conv_causal"));
    VESTRAL_NN_STEP(chunk_out, depthwise_time_conv(g, time_major->tensor, *chunk_w, *chunk_b, chunk / 2, n, "xasr_conv_chunkwise"));
    VESTRAL_NN_STEP(scaled, at("xasr_conv_chunk_scaled", checked_mul(g, chunk_out->tensor, scale_in->tensor)));
    VESTRAL_NN_STEP(causal_chunks, at("xasr_conv_sum", checked_reshape_4d(g, causal_out->tensor, t, n, c, 1)));
    VESTRAL_NN_STEP(sum, at("xasr_conv_sum", checked_add(g, causal_chunks->tensor, scaled->tensor)));
    VESTRAL_NN_STEP(flat, at("xasr_conv_sum", checked_reshape_2d(g, sum->tensor, bt, c)));
    VESTRAL_NN_STEP(cm, at("xasr_conv_channel_major", checked_transpose(g, flat->tensor)));
    VESTRAL_NN_STEP(channel_major, at("xasr_conv_channel_major", checked_cont(g, cm->tensor)));
    VESTRAL_NN_STEP(act, at("xasr_conv_swoosh_r", checked_swoosh(g, channel_major->tensor, kSwooshROffset, kSwooshRConstant, kSwooshSlope)));
    VESTRAL_NN_STEP(out, xasr_linear(g, *out_w, act->tensor, *out_b, "xasr_conv_out_proj"));
    return CachedResult{out->tensor, new_cache->tensor};
}

T bypass(RunnerGraph& g, ggml_tensor* orig, ggml_tensor* x, ggml_tensor* scale, const char* label) {
    VESTRAL_NN_STEP(diff, at(label, checked_sub(g, x, orig)));
    VESTRAL_NN_STEP(scaled, at(label, checked_mul(g, diff->tensor, scale)));
    return at(label, checked_add(g, orig, scaled->tensor));
}

}  // namespace

std::expected<ggml_tensor*, LabelledGraphError> XasrBoundTensors::operator()(const std::string& long_name) const {
    const std::string name = compact_xasr_tensor_name(long_name);
    if (ggml_tensor* t = loaded.find(name)) return t;
    return std::unexpected(LabelledGraphError{"xasr_bind_weight", graph_error::unsupported(fmt::format("xasr encoder tensor '{}' is not bound in the backend", name))});
}

T xasr_linear(RunnerGraph& g, ggml_tensor* weight, ggml_tensor* x, ggml_tensor* bias, const char* label) {
    VESTRAL_NN_STEP(product, at(label, checked_mul_mat(g, weight, x, false)));
    return at(label, checked_add(g, product->tensor, bias));
}

T build_xasr_bias_norm(RunnerGraph& g, ggml_tensor* x, ggml_tensor* bias, float log_scale) {
    if (!std::isfinite(log_scale)) return std::unexpected(nn::labelled_refusal("xasr_bias_norm", "xasr BiasNorm log_scale must be finite"));
    VESTRAL_NN_STEP(d, at("xasr_bias_norm", checked_sub(g, x, bias)));
    if (auto ok = entry_checks(g, "ggml_sqr", {d->tensor}); !ok) return std::unexpected(LabelledGraphError{"xasr_bias_norm", ok.error()});
    VESTRAL_NN_STEP(sq, at("xasr_bias_norm", graph_result(g, ggml_sqr(g.context, d->tensor), "ggml_sqr")));
    VESTRAL_NN_STEP(mean, at("xasr_bias_norm", graph_result(g, ggml_mean(g.context, sq->tensor), "ggml_mean")));
    VESTRAL_NN_STEP(root, at("xasr_bias_norm", graph_result(g, ggml_sqrt(g.context, mean->tensor), "ggml_sqrt")));
    VESTRAL_NN_STEP(normed, at("xasr_bias_norm", checked_div(g, x, root->tensor)));
    return at("xasr_bias_norm", checked_scale(g, normed->tensor, std::exp(log_scale)));
}

XasrLayerCacheShape xasr_layer_cache_shape(const XasrEncoderLayerWeights& w, const XasrLayerGeometry& geo) {
    const std::uint64_t l = geo.left, c = geo.channels;
    const std::uint64_t k1 = w.conv_module1.chunkwise_conv.weight.dims[0] / 2, k2 = w.conv_module2.chunkwise_conv.weight.dims[0] / 2;
    return {{{geo.heads * geo.query_dim, l},
             {w.nonlin_attention_out_proj.weight.input_dim, l},
             {w.self_attn1.in_proj.weight.output_dim, l},
             {w.self_attn2.in_proj.weight.output_dim, l},
             {k1, c},
             {k2, c}}};
}

Labelled<XasrLayerOutput> build_xasr_layer_graph(RunnerGraph& g, XasrGraphInputs& in, const XasrBoundTensors& bound, const XasrEncoderLayerWeights& w,
                                                 const std::string& p, const XasrLayerGeometry& geo, const XasrLayerCaches* previous, ggml_tensor* x0,
                                                 const XasrLayerCacheTensors* resident) {
    const std::uint64_t n = w.nonlin_attention_out_proj.weight.input_dim;
    const XasrLayerCacheShape shape = xasr_layer_cache_shape(w, geo);
    XasrLayerOutput out;
    for (std::size_t i = 0; i < kXasrLayerCaches; ++i) out.cache_sizes[i] = shape[i][0] * shape[i][1];
    constexpr const char* kNames[] = {"xasr_stack0_attn_cache", "xasr_stack0_nonlin_cache", "xasr_stack0_self1_cache",
                                      "xasr_stack0_self2_cache", "xasr_conv_cache", "xasr_conv_cache"};
    std::array<ggml_tensor*, kXasrLayerCaches> cache{};
    for (std::size_t i = 0; i < kXasrLayerCaches; ++i) {
        if (resident) {
            ggml_tensor* t = (*resident)[i];
            if (t == nullptr || ne(t, 0) != shape[i][0] || ne(t, 1) != shape[i][1]) {
                return std::unexpected(nn::labelled_refusal(kNames[i], "xasr layer cache count mismatch"));
            }
            cache[i] = t;
            continue;
        }
        std::vector<float> values = previous ? (*previous)[i] : std::vector<float>(out.cache_sizes[i], 0.0f);
        if (values.size() != out.cache_sizes[i]) return std::unexpected(nn::labelled_refusal(kNames[i], "xasr layer cache count mismatch"));
        VESTRAL_NN_STEP(t, in.add(g, {shape[i][0], shape[i][1]}, std::move(values), kNames[i]));
        cache[i] = t->tensor;
    }
    VESTRAL_NN_STEP(ff1, feed_forward(g, bound, p + ".feed_forward1", x0));
    VESTRAL_NN_STEP(x1, at("xasr_ff1_residual", checked_add(g, x0, ff1->tensor)));
    VESTRAL_NN_STEP(attention, attention_weights(g, in, bound, p, w, geo, cache[0], x0));
    VESTRAL_NN_STEP(nonlin, nonlin_attention(g, bound, p, x1->tensor, attention->weights, cache[1], geo, n));
    VESTRAL_NN_STEP(x2, at("xasr_nonlin_residual", checked_add(g, x1->tensor, nonlin->output)));
    VESTRAL_NN_STEP(sa1, self_attention(g, bound, p + ".self_attn1", x2->tensor, attention->weights, cache[2], geo));
    VESTRAL_NN_STEP(x3, at("xasr_self1_residual", checked_add(g, x2->tensor, sa1->output)));
    VESTRAL_NN_STEP(cm1, conv_module(g, in, bound, p + ".conv_module1", w.conv_module1, x3->tensor, cache[4], geo));
    VESTRAL_NN_STEP(x4, at("xasr_conv1_residual", checked_add(g, x3->tensor, cm1->output)));
    VESTRAL_NN_STEP(ff2, feed_forward(g, bound, p + ".feed_forward2", x4->tensor));
    VESTRAL_NN_STEP(x5, at("xasr_ff2_residual", checked_add(g, x4->tensor, ff2->tensor)));
    VESTRAL_NN_STEP(mid_scale, bound(p + ".bypass_mid.bypass_scale"));
    VESTRAL_NN_STEP(x6, bypass(g, x0, x5->tensor, *mid_scale, "xasr_bypass_mid"));
    VESTRAL_NN_STEP(sa2, self_attention(g, bound, p + ".self_attn2", x6->tensor, attention->weights, cache[3], geo));
    VESTRAL_NN_STEP(x7, at("xasr_self2_residual", checked_add(g, x6->tensor, sa2->output)));
    VESTRAL_NN_STEP(cm2, conv_module(g, in, bound, p + ".conv_module2", w.conv_module2, x7->tensor, cache[5], geo));
    VESTRAL_NN_STEP(x8, at("xasr_conv2_residual", checked_add(g, x7->tensor, cm2->output)));
    VESTRAL_NN_STEP(ff3, feed_forward(g, bound, p + ".feed_forward3", x8->tensor));
    VESTRAL_NN_STEP(x9, at("xasr_ff3_residual", checked_add(g, x8->tensor, ff3->tensor)));
    VESTRAL_NN_STEP(norm_bias, bound(p + ".norm.bias"));
    VESTRAL_NN_STEP(x10, build_xasr_bias_norm(g, x9->tensor, *norm_bias, w.norm_log_scale.at(0)));
    VESTRAL_NN_STEP(scale, bound(p + ".bypass.bypass_scale"));
    VESTRAL_NN_STEP(y, bypass(g, x0, x10->tensor, *scale, "xasr_bypass"));
    out.output = y->tensor;
    out.caches = {attention->new_keys, nonlin->cache, sa1->cache, sa2->cache, cm1->cache, cm2->cache};
    return out;
}

}  // namespace vestral::models::xasr_zipformer
