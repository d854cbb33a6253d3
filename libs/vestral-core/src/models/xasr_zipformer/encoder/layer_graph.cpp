/*
 * Appends ggml nodes for one encoder layer to a GraphBuilder; nothing is computed until the
 * finished graph runs. build_xasr_layer_graph fetches six caches, derives one set of attention
 * weights from the layer input, and threads the signal through the feed-forward, attention and
 * convolution helpers as x1 to x10. Each cached helper puts its cache in front of the new values,
 * cuts the tail off as the next cache, and returns both. Unusable shapes are recorded on the
 * builder with refuse under a label rather than returned, so callers must test the builder. Values
 * computed on the host collect in XasrGraphInputs::pending during the build and are written by
 * upload afterwards.
 */
#include "models/xasr_zipformer/encoder/layer_graph.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "execution/loaded_weight_set.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "models/xasr_zipformer/encoder/host_inputs.h"
#include "models/xasr_zipformer/import/tensor_contract.h"
#include "nn/attention.h"
#include "nn/glu.h"
#include "nn/linear.h"

namespace vestral::models::xasr_zipformer {

using namespace ggml_runtime;

// In the Swoosh form ln(1 + e^(x - offset)) - slope·x - constant, the R constant equals ln(1 +
// e^-1), so R passes through zero at x = 0. L has no such property: ln(1 + e^-4) is about 0.018,
// which leaves about -0.017 there.
constexpr float kSwooshROffset = 1.0f, kSwooshRConstant = 0.3132616877555847f, kSwooshLOffset = 4.0f, kSwooshLConstant = 0.035f, kSwooshSlope = 0.08f;

ggml_tensor* xasr_swoosh_r(GraphBuilder& b, ggml_tensor* x, const char* label) { return b.swoosh(x, kSwooshROffset, kSwooshRConstant, kSwooshSlope, label); }

ggml_tensor* xasr_swoosh_l(GraphBuilder& b, ggml_tensor* x, const char* label) { return b.swoosh(x, kSwooshLOffset, kSwooshLConstant, kSwooshSlope, label); }

// The byte offset counts in floats, so x must be f32, and first + width must not exceed ne(x, 0).
ggml_tensor* xasr_columns(GraphBuilder& b, ggml_tensor* x, std::uint64_t first, std::uint64_t width, const char* label) {
    // The view keeps x's row stride, so its rows lie apart in memory; cont packs them, which the
    // later reshapes into heads need.
    return b.cont(b.view_2d(x, width, ne(x, 1), x->nb[1], first * sizeof(float), label), label);
}

namespace {

// The last `keep` frames of a [width, frames] tensor.
ggml_tensor* last_frames(GraphBuilder& b, ggml_tensor* x, std::uint64_t keep, const char* label) {
    // keep must not exceed the frame count, or the unsigned difference wraps. Callers pass a cache
    // of `left` frames joined with new ones, so it holds: 4 cached and 6 new frames with keep = 4
    // start the view at row 6.
    return b.cont(b.view_2d(x, ne(x, 0), keep, x->nb[1], (ne(x, 1) - keep) * x->nb[1], label), label);
}

// Every step of a head split under one label.
constexpr nn::HeadSplitLabels one_label(const char* label) { return {label, label, label}; }

// A host-computed f32 input, or the refusal of its values under `label`.
ggml_tensor* host_input(GraphBuilder& b, XasrGraphInputs& in, std::vector<std::uint64_t> dims, std::expected<std::vector<float>, std::string> values,
                        const char* label) {
    // After a refusal an input tensor is still requested, with no values, so the caller's code
    // runs on; add does not queue it because the builder has failed.
    if (!values) b.refuse(label, values.error());
    return in.add(b, std::move(dims), std::move(values).value_or(std::vector<float>{}), label);
}

// softmax over keys of (content + relative-position scores + mask): [K, T, H], and the new key cache.
struct AttentionWeights {
    // With several chunks there is a fourth axis, [K, T, H, chunks], which weighted_values
    // expects.
    ggml_tensor* weights;
    // Still one row of heads · query_dim values per frame, not split into heads, so it can be
    // joined with the next chunk's keys directly.
    ggml_tensor* new_keys;
};

// A single projection of x0 holds three blocks side by side: queries, keys, and position queries.
// Content scores compare queries with a sliding window of keys; positional scores compare position
// queries with a projected table of relative offsets.
AttentionWeights attention_weights(GraphBuilder& b, XasrGraphInputs& in, const XasrBoundTensors& bound, const std::string& p,
                                   const XasrEncoderLayerWeights& w, const XasrLayerGeometry& geo, ggml_tensor* key_cache, ggml_tensor* x0) {
    const std::uint64_t t = geo.frames, chunks = geo.chunks, l = geo.left, h = geo.heads, q = geo.query_dim, hq = h * q;
    const std::uint64_t d = w.self_attn_weights_linear_pos.input_dim, pw = w.self_attn_weights_linear_pos.output_dim;
    // These zeros must be caught before the arithmetic below: h divides pw, and t = 0 with l = 0
    // would wrap the row count r.
    const bool empty = t == 0 || chunks == 0 || l == 0 || h == 0 || q == 0 || d == 0 || pw == 0;
    if (empty) b.refuse("xasr_attention", "xasr self attention weights dimensions must be positive");
    else if (pw % h != 0) b.refuse("xasr_attention", "xasr self attention pos output dim must be divisible by num_heads");
    if (!b) return {x0, x0};  // the head widths below divide by the head count
    // Each chunk sees k keys: l of left context and its own t. Table rows run from 0 (last query,
    // first key) to l + 2t - 2 (first query, last key), hence r. With l = 4 and t = 2, k is 6 and
    // r is 7.
    const std::uint64_t k = l + t, r = l + 2 * t - 1, pd = pw / h;
    ggml_tensor* proj = bound.linear(p + ".self_attn_weights.in_proj", x0, "xasr_attn_in_proj");
    // The cuts at 0, hq and 2·hq must match the width the weight loader demands of in_proj, 2·hq +
    // pw.
    ggml_tensor* query = xasr_columns(b, proj, 0, hq, "xasr_attn_query");
    ggml_tensor* key = xasr_columns(b, proj, hq, hq, "xasr_attn_key");
    ggml_tensor* pos_query = xasr_columns(b, proj, 2 * hq, pw, "xasr_attn_pos_query");
    ggml_tensor* keys = b.concat(key_cache, key, 1, "xasr_attn_keys");
    // Taken from the joined keys rather than from the new ones alone, so a run with fewer than l
    // new frames still carries older keys forward.
    ggml_tensor* new_keys = last_frames(b, keys, l, "xasr_attn_new_key_cache");
    ggml_tensor* table = host_input(b, in, {d, r}, xasr_relative_position_table(l, t, d), "xasr_stack0_attn_pos");
    // The mask depends on l, t and valid_left alone, so one [k, t] plane serves all heads and
    // chunks of the run.
    ggml_tensor* mask = host_input(b, in, {k, t}, xasr_left_context_mask(l, t, geo.valid_left), "xasr_stack0_attn_mask");
    ggml_tensor* pe = b.mul_mat(bound(p + ".self_attn_weights.linear_pos.weight"), table, "xasr_attn_pos_proj");
    // Queries get a chunk axis because each chunk scores against its own window; the keys stay one
    // long sequence, since neighbouring windows overlap by l rows.
    ggml_tensor* qh = nn::split_heads_batched(b, query, {q, h, t}, chunks, true, one_label("xasr_attn_query_heads"));
    ggml_tensor* kh = nn::split_heads(b, keys, {q, h, l + chunks * t}, true, one_label("xasr_attn_key_heads"));
    // Chunk j's keys: the window of l + t rows from row j·t of the cache and all chunks' keys.
    ggml_tensor* window = b.window_view_4d(kh, q, k, h, chunks, kh->nb[1], kh->nb[2], t * kh->nb[1], 0, "xasr_attn_key_windows");
    ggml_tensor* ph = nn::split_heads_batched(b, pos_query, {pd, h, t}, chunks, true, one_label("xasr_attn_pos_query_heads"));
    // The position heads have no chunk axis: relative offsets are the same in every chunk, and
    // mul_mat repeats them across the chunks.
    ggml_tensor* peh = nn::split_heads(b, pe, {pd, h, r}, true, one_label("xasr_attn_pos_heads"));
    ggml_tensor* content = b.mul_mat(window, qh, "xasr_attn_content_scores", true);
    ggml_tensor* positional = b.mul_mat(peh, ph, "xasr_attn_pos_scores", true);
    // Relative shift without copying per row. A row holds r scores; stepping r - 1 floats instead
    // of r starts each query one column earlier. With l = 4 and t = 2, r is 7: query 0 starts at
    // float 1 (column 1), query 1 at float 7 (column 0 of its row). For t = 1, r already equals k
    // and the scores line up as they are.
    if (t > 1) {
        // Query i meets key j through table row T - 1 - i + j.
        positional = b.cont(b.view_4d(positional, k, t, h, chunks, (r - 1) * sizeof(float), positional->nb[2], positional->nb[3],
                                      (t - 1) * sizeof(float), "xasr_attn_rel_shift"), "xasr_attn_rel_shift");
    }
    // The scale argument is 1.0, so the summed scores enter the softmax without a 1/sqrt(q)
    // factor.
    return {b.soft_max_ext(b.add(content, positional, "xasr_attn_scores"), mask, 1.0f, 0.0f, "xasr_attn_softmax"), new_keys};
}

// Σ_k w[k, t] value[k] per head and chunk, chunk j's keys the window from value j·frames, with the
// first `heads` heads of the weights [K, frames, H, chunks]: [V, chunks·frames].
ggml_tensor* weighted_values(GraphBuilder& b, ggml_tensor* values, ggml_tensor* weights, std::uint64_t heads, std::uint64_t frames, std::uint64_t chunks,
                             const char* label) {
    // The window length comes from the weights' first axis, l + t, while all_keys spans the cache
    // and every chunk.
    const std::uint64_t width = ne(values, 0), all_keys = ne(values, 1), keys = ne(weights, 0), head_dim = width / heads;
    if (ne(weights, 2) < heads) b.refuse(label, "xasr attention weighted values require more heads than the weights provide");
    if (width % heads != 0) b.refuse(label, "xasr attention weighted values value_dim must be divisible by num_heads");
    // Keys move to the first axis, [all_keys, head_dim, heads], because mul_mat sums over axis 0
    // and the weights have their keys there too.
    ggml_tensor* vh = reshape_3d_permute(b, values, head_dim, heads, all_keys, {1, 2, 0, 3}, true, one_label(label));
    // Since keys now lie on axis 0, moving one chunk on means `frames` floats, not `frames` rows
    // as in the key windows of attention_weights.
    ggml_tensor* window = b.window_view_4d(vh, keys, head_dim, heads, chunks, vh->nb[1], vh->nb[2], frames * sizeof(float), 0, label);
    // The nonlinear attention asks for one head and so takes head 0 of the shared weights; the
    // view leaves the other heads out without copying.
    if (ne(weights, 2) > heads) weights = b.view_4d(weights, keys, frames, heads, chunks, weights->nb[1], weights->nb[2], weights->nb[3], 0, label);
    // mul_mat gives [head_dim, frames, heads, chunks]. Swapping the middle axes puts a frame's
    // heads next to each other, and only then does the reshape join them into one row of `width`
    // values.
    return b.reshape_2d(b.cont(b.permute(b.mul_mat(window, weights, label, true), 0, 2, 1, 3, label), label), width, chunks * frames, label);
}

// out_proj(SwooshL(in_proj(x))), every failure under one label.
ggml_tensor* feed_forward(GraphBuilder& b, const XasrBoundTensors& bound, const std::string& module, ggml_tensor* x) {
    constexpr const char* L = "xasr_feed_forward";
    return bound.linear(module + ".out_proj", xasr_swoosh_l(b, bound.linear(module + ".in_proj", x, L), L), L);
}

// The cache here is already trimmed to the length the next run reads.
struct CachedResult {
    ggml_tensor* output;
    ggml_tensor* cache;
};

// The cache holds projected values, not x, so left-context frames are not projected again. It must
// have the width of in_proj's output.
CachedResult self_attention(GraphBuilder& b, const XasrBoundTensors& bound, const std::string& module, ggml_tensor* x, ggml_tensor* weights,
                            ggml_tensor* cache, const XasrLayerGeometry& geo) {
    ggml_tensor* values = b.concat(cache, bound.linear(module + ".in_proj", x, "xasr_self_attn_in_proj"), 1, "xasr_self_attn_values");
    ggml_tensor* new_cache = last_frames(b, values, geo.left, "xasr_self_attn_new_cache");
    ggml_tensor* z = weighted_values(b, values, weights, geo.heads, geo.frames, geo.chunks, "xasr_self_attn_weighted");
    return {bound.linear(module + ".out_proj", z, "xasr_self_attn_out_proj"), new_cache};
}

// The projection is cut into three parts of n values. tanh of the first gates the second before
// the attention sum, and the third multiplies the result after it. The cache keeps the gated
// product, so old frames need neither the projection nor the gate again.
CachedResult nonlin_attention(GraphBuilder& b, const XasrBoundTensors& bound, const std::string& p, ggml_tensor* x, ggml_tensor* weights,
                              ggml_tensor* cache, const XasrLayerGeometry& geo, std::uint64_t n) {
    if (n == 0) b.refuse("xasr_nonlin", "xasr nonlin attention dimensions must be positive");
    ggml_tensor* u = bound.linear(p + ".nonlin_attention.in_proj", x, "xasr_nonlin_in_proj");
    ggml_tensor* s = xasr_columns(b, u, 0, n, "xasr_nonlin_s");
    ggml_tensor* v = xasr_columns(b, u, n, n, "xasr_nonlin_x");
    ggml_tensor* y = xasr_columns(b, u, 2 * n, n, "xasr_nonlin_y");
    ggml_tensor* gated = b.mul(v, b.tanh(s, "xasr_nonlin_tanh"), "xasr_nonlin_gate");
    ggml_tensor* values = b.concat(cache, gated, 1, "xasr_nonlin_values");
    ggml_tensor* new_cache = last_frames(b, values, geo.left, "xasr_nonlin_new_cache");
    ggml_tensor* z = weighted_values(b, values, weights, 1, geo.frames, geo.chunks, "xasr_nonlin_weighted");
    return {bound.linear(p + ".nonlin_attention.out_proj", b.mul(z, y, "xasr_nonlin_y_gate"), "xasr_nonlin_out_proj"), new_cache};
}

// A depthwise convolution along time of a time-major [n, C] input taken as `sequences` of n / sequences
// frames each, `pad` zeros on both sides of each: [n / sequences, sequences, C, 1].
ggml_tensor* depthwise_time_conv(GraphBuilder& b, const XasrBoundTensors& bound, ggml_tensor* x, const std::string& module, std::uint64_t pad,
                                 std::uint64_t sequences, const char* label) {
    ggml_tensor* kernel = bound(module + ".weight");
    ggml_tensor* bias = bound(module + ".bias");
    const std::uint64_t n = ne(x, 0), c = ne(x, 1), k = ne(kernel, 0);
    // Returning here, not only refusing, keeps the division by `sequences` below from running with
    // zero.
    if (n == 0 || c == 0 || k == 0 || sequences == 0 || n % sequences != 0) {
        b.refuse(label, "xasr depthwise conv dimensions must be positive");
        return x;
    }
    // Time becomes the image width and the sequences its height. The filter is one row high with
    // no vertical padding, so sequences never mix: n = 6 with 2 sequences gives a 3-wide, 2-high
    // image per channel.
    ggml_tensor* image = b.reshape_4d(x, n / sequences, sequences, c, 1, label);
    ggml_tensor* filter = b.reshape_4d(kernel, k, 1, 1, c, label);
    ggml_tensor* conv = b.conv_2d_dw(filter, image, {.s0 = 1, .s1 = 1, .p0 = pad, .p1 = 0}, label);
    // The bias has one value per channel and is spread over all frames and sequences.
    return b.add(conv, b.reshape_4d(bias, 1, 1, c, 1, label), label);
}

// A depthwise kernel's length along time, its first dim; 0 for a kernel without dims, which the
// module's own checks refuse.
std::uint64_t kernel_len(const XasrConv& conv) { return conv.weight.dims.empty() ? 0 : conv.weight.dims[0]; }

// Two depthwise convolutions run over the same gated input and are summed: one looks back in time
// through the cache, the other looks both ways but only inside its chunk.
CachedResult conv_module(GraphBuilder& b, XasrGraphInputs& in, const XasrBoundTensors& bound, const std::string& module, const XasrConvModuleWeights& w,
                         ggml_tensor* x, ggml_tensor* cache, const XasrLayerGeometry& geo) {
    const std::uint64_t c = geo.channels, t = geo.frames, n = geo.chunks, bt = n * t, causal = kernel_len(w.causal_conv);
    // k is both the cache length and the padding of the chunkwise kernel. A chunkwise kernel of 7
    // gives k = 3 and needs a causal kernel of 4; a length of 1 gives k = 0 and is refused.
    const std::uint64_t chunk = kernel_len(w.chunkwise_conv), k = chunk / 2;
    if (c == 0 || t == 0 || n == 0 || k == 0) b.refuse("xasr_conv_module", "xasr convolution module dimensions must be positive");
    // An unpadded kernel of k + 1 over k + bt frames yields exactly bt frames, which the reshape
    // before the sum relies on.
    if (causal != k + 1) b.refuse("xasr_conv_module", "xasr convolution module cache_len must equal causal_kernel_len - 1");
    // One factor per frame position and channel; the second extent of 1 repeats it over the n
    // chunks.
    ggml_tensor* scale = host_input(b, in, {t, 1, c, 1}, xasr_chunk_scale(w.chunkwise_conv_scale, c, t), "xasr_conv_chunk_scale");
    ggml_tensor* glu = nn::glu(b, bound.linear(module + ".in_proj", x, "xasr_conv_in_proj"), "xasr_conv_glu");
    ggml_tensor* time_major = b.cont(b.transpose(glu, "xasr_conv_time_major"), "xasr_conv_time_major");
    // This cache is time-major, [k, channels], unlike the attention caches, so it is joined along
    // axis 0.
    ggml_tensor* xc = b.concat(cache, time_major, 0, "xasr_conv_cached");
    // The joined axis has k + bt frames, so its last k start at bt; time is axis 0 here, which is
    // why the column cut serves instead of last_frames.
    ggml_tensor* new_cache = xasr_columns(b, xc, bt, k, "xasr_conv_new_cache");
    // Causal over the cache and every chunk as one sequence; chunkwise within each chunk.
    ggml_tensor* causal_out = depthwise_time_conv(b, bound, xc, module + ".depthwise_conv.causal_conv", 0, 1, "xasr_conv_causal");
    // Zeros pad each chunk's edges, so a chunk gets the same result whether it is run alone or
    // together with others.
    ggml_tensor* chunk_out = depthwise_time_conv(b, bound, time_major, module + ".depthwise_conv.chunkwise_conv", chunk / 2, n, "xasr_conv_chunkwise");
    ggml_tensor* scaled = b.mul(chunk_out, scale, "xasr_conv_chunk_scaled");
    // The causal output is one sequence of bt frames; folding it into t by n lines it up with the
    // chunkwise output.
    ggml_tensor* sum = b.add(b.reshape_4d(causal_out, t, n, c, 1, "xasr_conv_sum"), scaled, "xasr_conv_sum");
    ggml_tensor* channel_major = b.cont(b.transpose(b.reshape_2d(sum, bt, c, "xasr_conv_sum"), "xasr_conv_channel_major"), "xasr_conv_channel_major");
    return {bound.linear(module + ".out_proj", xasr_swoosh_r(b, channel_major, "xasr_conv_swoosh_r"), "xasr_conv_out_proj"), new_cache};
}

}  // namespace

ggml_tensor* XasrGraphInputs::add(ggml_runtime::GraphBuilder& b, std::vector<std::uint64_t> dims, std::vector<float> values, const char* name) {
    // Missing extents become 1, so {k, t} is created as [k, t, 1, 1].
    dims.resize(4, 1);
    ggml_tensor* tensor = b.new_input(GGML_TYPE_F32, {dims[0], dims[1], dims[2], dims[3]}, name, name);
    // Entries keep creation order, and upload addresses them by that position, so reordering input
    // creation in the graph code changes what an index means.
    if (b) pending.push_back({tensor, std::move(values), name});
    return tensor;
}

// Each index must be below pending.size(). The first failed upload ends the loop, with earlier
// inputs already written; an empty span succeeds without writing.
std::expected<void, ggml_runtime::GgmlCpuGraphError> XasrGraphInputs::upload(ggml_runtime::RunnerGraph& graph, std::span<const std::size_t> only) const {
    for (std::size_t i : only) {
        const Pending& p = pending[i];
        if (auto ok = ggml_runtime::upload_f32_input(graph, p.tensor, p.values, p.name.c_str()); !ok) return ok;
    }
    return {};
}

// Callers use the long name; the lookup goes by its compact form, and the error message shows that
// compact form too.
ggml_tensor* XasrBoundTensors::operator()(const std::string& long_name) const {
    const std::string name = compact_xasr_tensor_name(long_name);
    if (ggml_tensor* t = loaded.find(name)) return b.take(t);
    return b.take(std::unexpected(LabelledGraphError{"xasr_bind_weight", graph_error::unsupported(fmt::format("xasr encoder tensor '{}' is not bound in the backend", name))}));
}

ggml_tensor* XasrBoundTensors::linear(const std::string& module, ggml_tensor* x, const char* label) const {
    ggml_tensor* weight = (*this)(module + ".weight");
    return nn::linear(b, x, weight, (*this)(module + ".bias"), label);
}

// A scale of 0 yields orig and 1 yields x; with orig = 2, x = 6 and scale = 0.25 the result is 3.
ggml_tensor* build_xasr_bypass(GraphBuilder& b, ggml_tensor* orig, ggml_tensor* x, ggml_tensor* scale, const char* label) {
    return b.add(orig, b.mul(b.sub(x, orig, label), scale, label), label);
}

// The bias enters only the root mean square, not the numerator. With zero bias and log_scale 0, a
// frame [1, 7] has mean square 25 and becomes [0.2, 1.4].
ggml_tensor* build_xasr_bias_norm(GraphBuilder& b, ggml_tensor* x, ggml_tensor* bias, float log_scale) {
    constexpr const char* L = "xasr_bias_norm";
    if (!std::isfinite(log_scale)) b.refuse(L, "xasr BiasNorm log_scale must be finite");
    ggml_tensor* root = b.sqrt(b.mean(b.sqr(b.sub(x, bias, L), L), L), L);
    return b.scale(b.div(x, root, L), std::exp(log_scale), L);
}

// The first four caches are [width, left], the two convolution caches [k, channels]. Neither
// frames nor chunks takes part, so the same caches fit runs of any chunk count.
XasrLayerCacheShape xasr_layer_cache_shape(const XasrEncoderLayerWeights& w, const XasrLayerGeometry& geo) {
    const std::uint64_t l = geo.left, c = geo.channels;
    const std::uint64_t k1 = kernel_len(w.conv_module1.chunkwise_conv) / 2, k2 = kernel_len(w.conv_module2.chunkwise_conv) / 2;
    return {{{geo.heads * geo.query_dim, l},
             {w.nonlin_attention_out_proj.weight.input_dim, l},
             {w.self_attn1.in_proj.weight.output_dim, l},
             {w.self_attn2.in_proj.weight.output_dim, l},
             {k1, c},
             {k2, c}}};
}

// x0 carries chunks · frames frames in a row. The new caches are returned as graph nodes; nothing
// here writes them back into `resident`, so that is left to the caller.
XasrLayerOutput build_xasr_layer_graph(GraphBuilder& b, XasrGraphInputs& in, const XasrBoundTensors& bound, const XasrEncoderLayerWeights& w,
                                       const std::string& p, const XasrLayerGeometry& geo, ggml_tensor* x0, const XasrLayerCacheTensors* resident) {
    for (const XasrConvModuleWeights* m : {&w.conv_module1, &w.conv_module2}) {
        if (m->causal_conv.weight.dims.empty()) b.refuse("xasr_conv_module", "xasr convolution causal kernel must have rank >= 1");
        if (m->chunkwise_conv.weight.dims.empty()) b.refuse("xasr_conv_module", "xasr convolution chunk kernel must have rank >= 1");
    }
    const std::uint64_t n = w.nonlin_attention_out_proj.weight.input_dim;
    const XasrLayerCacheShape shape = xasr_layer_cache_shape(w, geo);
    constexpr const char* kNames[] = {"xasr_stack0_attn_cache", "xasr_stack0_nonlin_cache", "xasr_stack0_self1_cache",
                                      "xasr_stack0_self2_cache", "xasr_conv_cache", "xasr_conv_cache"};
    std::array<ggml_tensor*, kXasrLayerCaches> cache{};
    for (std::size_t i = 0; i < kXasrLayerCaches && b; ++i) {
        if (resident) {
            ggml_tensor* t = (*resident)[i];
            // Resident tensors are read in place, so their extents must match the shape exactly; a
            // null entry is refused as well.
            if (t == nullptr || ne(t, 0) != shape[i][0] || ne(t, 1) != shape[i][1]) b.refuse(kNames[i], "xasr layer cache count mismatch");
            cache[i] = t;
            continue;
        }
        // These six entries are queued ahead of the layer's position table, mask and two
        // convolution scales, so a layer adds ten pending inputs, or four when its caches are
        // resident.
        cache[i] = in.add(b, {shape[i][0], shape[i][1]}, std::vector<float>(shape[i][0] * shape[i][1], 0.0f), kNames[i]);
    }
    ggml_tensor* x1 = b.add(x0, feed_forward(b, bound, p + ".feed_forward1", x0), "xasr_ff1_residual");
    // The weights come from x0, not from x1, and the three attention steps below reuse them, so
    // the scores are built once per layer.
    const AttentionWeights attention = attention_weights(b, in, bound, p, w, geo, cache[0], x0);
    const CachedResult nonlin = nonlin_attention(b, bound, p, x1, attention.weights, cache[1], geo, n);
    ggml_tensor* x2 = b.add(x1, nonlin.output, "xasr_nonlin_residual");
    const CachedResult sa1 = self_attention(b, bound, p + ".self_attn1", x2, attention.weights, cache[2], geo);
    ggml_tensor* x3 = b.add(x2, sa1.output, "xasr_self1_residual");
    // Cache slots follow the fixed slot order, not the order of execution: this module uses slot 4
    // although slot 3 is read later.
    const CachedResult cm1 = conv_module(b, in, bound, p + ".conv_module1", w.conv_module1, x3, cache[4], geo);
    ggml_tensor* x4 = b.add(x3, cm1.output, "xasr_conv1_residual");
    ggml_tensor* x5 = b.add(x4, feed_forward(b, bound, p + ".feed_forward2", x4), "xasr_ff2_residual");
    // Mixes the layer input back in halfway; the second self-attention starts from this blend.
    ggml_tensor* x6 = build_xasr_bypass(b, x0, x5, bound(p + ".bypass_mid.bypass_scale"), "xasr_bypass_mid");
    const CachedResult sa2 = self_attention(b, bound, p + ".self_attn2", x6, attention.weights, cache[3], geo);
    ggml_tensor* x7 = b.add(x6, sa2.output, "xasr_self2_residual");
    const CachedResult cm2 = conv_module(b, in, bound, p + ".conv_module2", w.conv_module2, x7, cache[5], geo);
    ggml_tensor* x8 = b.add(x7, cm2.output, "xasr_conv2_residual");
    ggml_tensor* x9 = b.add(x8, feed_forward(b, bound, p + ".feed_forward3", x8), "xasr_ff3_residual");
    // The contract pins one value; a record without it is NaN, which the norm refuses.
    const float log_scale = w.norm_log_scale.empty() ? std::numeric_limits<float>::quiet_NaN() : w.norm_log_scale.front();
    ggml_tensor* x10 = build_xasr_bias_norm(b, x9, bound(p + ".norm.bias"), log_scale);
    // The order must match the slots read above, since the next run takes each cache by its index.
    return {build_xasr_bypass(b, x0, x10, bound(p + ".bypass.bypass_scale"), "xasr_bypass"),
            {attention.new_keys, nonlin.cache, sa1.cache, sa2.cache, cm1.cache, cm2.cache}};
}

}  // namespace vestral::models::xasr_zipformer
