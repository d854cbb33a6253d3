/*
 * Adds one pre-norm decoder layer to a ggml graph: self-attention over a key/value cache,
 * cross-attention over planes filled beforehand, then a feed-forward, with a residual add after
 * each. A step first writes its own keys and values into the cache and then attends over a view
 * that includes them. Byte offsets are worked out by hand with overflow checks, and a refused step
 * hands back an existing tensor so that building runs on to the end and the builder reports the
 * failure. The overloads taking a RunnerGraph wrap the same functions in a fresh builder and
 * return its result or error.
 */
#include "nn/decoder.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "ggml_runtime/checked_ops/layout.h"
#include "nn/attention.h"

namespace vestral::nn {

using namespace ggml_runtime;

namespace {

// An element count below this can be multiplied by 4, the size of an f32, without wrapping 64
// bits: 2^62 · 4 is exactly 2^64.
constexpr uint64_t k2p62 = uint64_t{1} << 62;
constexpr uint64_t kMaxI64 = (uint64_t{1} << 63) - 1;
constexpr const char* kLayerLabel = "seq2seq_layer";
constexpr const char* kLayerNormLabel = "ggml_norm(layer_norm)";
constexpr const char* kShapeOverflow = "nn::decoder shape overflow";

// False on overflow, when `out` holds only the wrapped low bits and must not be used. The factors
// are taken by value, so `out` may be the same variable as one of them.
bool mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
// Multiplies left to right, so an overflow in a·b counts as a failure even when c is 0.
bool mul(uint64_t a, uint64_t b, uint64_t c, uint64_t& out) { return mul(a, b, out) && mul(out, c, out); }

// Refuses the step; later steps read `any` and add nothing.
ggml_tensor* shape_overflow(GraphBuilder& b, ggml_tensor* any, const char* label) {
    b.refuse(label, kShapeOverflow);
    return any;
}

// One sequence can do without row indices and a fixed mask, since copy_heads_into_kv_cache and
// self_mask stand in for them. Neither of those knows about sequences: the copy has no
// per-sequence stride and the built mask has a single plane, so a batch has to bring both.
void batch_checks(GraphBuilder& b, const DecoderLayerConfig& c, const DecoderSelfKvStep& kv) {
    if (c.n_seq == 0) b.refuse(kLayerLabel, "seq2seq n_seq must be positive");
    if (c.n_seq > 1 && kv.row_indices == nullptr) b.refuse(kLayerLabel, "batched seq2seq self-KV requires row indices");
    if (c.n_seq > 1 && kv.fixed_mask == nullptr) b.refuse(kLayerLabel, "batched seq2seq self-attention requires a fixed mask");
}

// Writes this step's heads into one cache plane and returns the view attention reads back.
ggml_tensor* write_and_view(GraphBuilder& b, const DecoderLayerConfig& c, ggml_tensor* heads, ggml_tensor* plane,
                            ggml_tensor* row_indices, const SelfKvPlaneLabels& labels) {
    // With set_rows the history is viewed through the write's result, which makes attention depend
    // on the write. The plain copies leave `source` as the bare plane, with no graph edge from
    // them to the view, so they have to be recorded before the view is built and read.
    ggml_tensor* source = plane;
    if (row_indices != nullptr) {
        source = b.set_rows(plane, heads, row_indices, labels.set_rows);
    } else {
        copy_heads_into_kv_cache(b, heads, plane, c.d_model, c.token_count, c.n_heads, c.max_positions, c.position_offset,
                                 labels.copy);
    }
    return self_kv_history_view(b, source, c.d_model, c.head_dim, c.total_token_count, c.n_heads, c.max_positions,
                                c.n_seq, labels.history);
}

// Both members stay empty when attention runs unmasked; `pending` is set only for a mask created
// here, not for the caller's fixed one.
struct OwnMask {
    ggml_tensor* tensor = nullptr;
    std::optional<PendingMaskUpload> pending;
};

OwnMask self_mask(GraphBuilder& b, const DecoderLayerConfig& c, const DecoderSelfKvStep& kv) {
    if (kv.fixed_mask != nullptr) return {kv.fixed_mask, std::nullopt};
    // A single token may look at its whole history and at itself, so there is no later position to
    // hide.
    if (c.token_count == 1 || !b) return {};
    const uint64_t t = c.token_count;
    // The mask has t columns for this step's t tokens and none for earlier positions. A
    // multi-token step without a fixed mask therefore has to start on an empty history, with
    // total_token_count equal to token_count.
    ggml_tensor* mask = b.new_tensor(GGML_TYPE_F16, {t, t, 1}, kDecoderSelfMaskName, "ggml_new_tensor_3d(layer_self_mask)");
    if (!b.set_input({mask}, "ggml_set_input(layer_self_mask)")) return {};
    ggml_set_name(mask, kDecoderSelfMaskName);
    auto values = build_causal_attention_mask(t, "decoder_self_mask");
    if (!values) {
        b.fail(std::move(values.error()));
        return {};
    }
    // The values are not written into the tensor here; they travel beside it and leave the layer
    // in the last field of its outputs, for the caller to upload before the graph runs.
    return {mask, PendingMaskUpload{mask, std::move(*values)}};
}

// One set for each kind of attention, so that self and cross share the same code and a failing
// step can still be told apart. `flash` is used on the fused path alone, `scores` to `values` on
// the explicit one. The label of the fused path's merge is passed separately because the layer's
// caller chooses it.
struct DecoderAttentionLabels {
    const char* flash;
    const char* scores;
    const char* scores_cont;
    const char* softmax;
    const char* mask;  // the mask's attended columns
    std::array<const char*, 6> values;  // values transposed (permute, cont), context, merge (permute, cont, reshape)
    const char* projection;
    const char* residual;
};

constexpr DecoderAttentionLabels kSelfLabels{"ggml_flash_attn_ext(self)",
                                      "ggml_mul_mat(self_qk)",
                                      "ggml_cont(self_qk)",
                                      "ggml_soft_max_ext(self_qk)",
                                      "ggml_cont(self_mask)",
                                      {"ggml_permute(self_v_t)", "ggml_cont(self_v_t)", "ggml_mul_mat(self_av)",
                                       "ggml_permute(self_merge)", "ggml_cont(self_merge)", "ggml_reshape_2d(self_merge)"},
                                      "decoder_self_attn_o",
                                      "ggml_add(self_residual)"};
constexpr DecoderAttentionLabels kCrossLabels{"ggml_flash_attn_ext(cross)",
                                       "ggml_mul_mat(cross_qk)",
                                       "ggml_cont(cross_qk)",
                                       "ggml_soft_max_ext(cross_qk)",
                                       "ggml_cont(cross_mask)",
                                       {"ggml_permute(cross_v_t)", "ggml_cont(cross_v_t)", "ggml_mul_mat(cross_av)",
                                        "ggml_permute(cross_merge)", "ggml_cont(cross_merge)", "ggml_reshape_2d(cross_merge)"},
                                       "decoder_cross_attn_o",
                                       "ggml_add(cross_residual)"};

// Attention over [D, T, H(, S)] queries, keys and values: one flash node, or the explicit scores,
// softmax and weighted values; merged back to [d_model, T·S].
ggml_tensor* attention(GraphBuilder& b, const DecoderLayerConfig& c, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                       ggml_tensor* mask, bool flash, const DecoderAttentionLabels& labels, const char* flash_merge) {
    // Keeps the scores' spread independent of the head width: head_dim 64 gives 1/8. Both paths
    // take the factor as an argument, so the queries and keys are not scaled beforehand.
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
    if (flash) {
        ggml_tensor* attn = b.flash_attn_ext(q, k, v, mask, scale, labels.flash);
        // ggml's flash node already returns [D, H, T, S], with the heads of one token side by
        // side, so a reshape is enough to merge them. The explicit path below ends up with heads
        // outermost and has to permute first.
        return merge_attention_heads(b, attn, c.d_model, c.token_count, c.n_seq, flash_merge);
    }
    uint64_t rows;
    if (!mul(c.token_count, c.n_seq, rows)) return shape_overflow(b, q, labels.values[5]);
    // The product is [attended positions, T, H(, S)]: one row of scores for each query.
    ggml_tensor* packed = b.cont(b.mul_mat(k, q, labels.scores), labels.scores_cont);
    // With a mask of 448 columns and 5 attended positions, the view keeps columns 0 to 4 of each
    // row but still steps by the full 448-column stride, so it has to be packed by the copy. A
    // narrower mask is passed on as it is.
    if (mask != nullptr && mask->ne[0] > packed->ne[0]) {
        // A mask wider than the attended positions: the softmax takes exactly their columns.
        ggml_tensor* columns = b.view_4d(mask, packed->ne[0], mask->ne[1], mask->ne[2], mask->ne[3], mask->nb[1], mask->nb[2],
                                         mask->nb[3], 0, labels.mask);
        mask = b.cont(columns, labels.mask);
    }
    // The softmax node applies the scale and adds the mask itself; the 0.0f turns its ALiBi
    // position bias off.
    ggml_tensor* probs = b.soft_max_ext(packed, mask, scale, 0.0f, labels.softmax);
    return merge_attention_values(b, v, probs, {c.head_dim, c.n_heads, rows}, labels.values);
}

// Attention, output projection and residual add.
ggml_tensor* attend(GraphBuilder& b, const DecoderLayerConfig& c, ggml_tensor* residual, ggml_tensor* q, ggml_tensor* k,
                    ggml_tensor* v, ggml_tensor* mask, bool flash_asked, ggml_tensor* o_weight, ggml_tensor* o_bias,
                    const DecoderAttentionLabels& labels, const char* flash_merge) {
    // The caller's flag is only a request: use_flash_path also looks at the graph and the head
    // width before the fused node is chosen.
    const bool flash = use_flash_path(b.graph(), flash_asked, c.head_dim);
    ggml_tensor* merged = attention(b, c, q, k, v, mask, flash, labels, flash_merge);
    return b.add(residual, linear(b, merged, o_weight, o_bias, labels.projection), labels.residual);
}

struct SelfProjections {
    ggml_tensor *q, *k, *v;
};

// The query, key and value rows of the normed input: one product over stacked weights where the layer has
// them, as a one-token step's three small products ran as three short streams a task each and came to
// about twice their bytes' time; else three products side by side. A row's sums are the same either way.
SelfProjections self_projections(GraphBuilder& b, const DecoderLayerConfig& c, ggml_tensor* normed,
                                 const DecoderLayerWeights& w) {
    // A null stacked weight selects the three separate ones, so a layer needs to fill only one of
    // the two sets.
    if (w.qkv_weight == nullptr) {
        ggml_tensor* q = linear(b, normed, w.q_weight, w.q_bias, "decoder_self_attn_q");
        ggml_tensor* k = linear_optional_bias(b, normed, {w.k_weight, w.k_bias, false, "decoder_self_attn_k", "decoder_self_attn_k"});
        ggml_tensor* v = linear(b, normed, w.v_weight, w.v_bias, "decoder_self_attn_v");
        expand_side_by_side(b, {q, k, v}, "decoder_self_attn_qkv_order");
        return {q, k, v};
    }
    ggml_tensor* qkv = linear(b, normed, w.qkv_weight, w.qkv_bias, "decoder_self_attn_qkv");
    // [3·d_model, rows] as three [d_model, rows]: one token's lie in order, more are copied out.
    auto third = [&](uint64_t i, const char* label) {
        // The offset counts f32 elements, the type ggml's matrix product yields: with d_model 512
        // the keys start at byte 2048 of a row and the values at 4096. The stride stays that of
        // the full 3·d_model row, which is why several rows are not contiguous.
        return b.contiguous(b.view_2d(qkv, c.d_model, qkv->ne[1], qkv->nb[1], i * c.d_model * sizeof(float), label), label);
    };
    return {third(0, "ggml_view_2d(self_attn_q)"), third(1, "ggml_view_2d(self_attn_k)"), third(2, "ggml_view_2d(self_attn_v)")};
}

// Plain GELU takes the label the caller supplies; the other activations have fixed ones.
const char* activation_label(FfnActivation a, const DecoderLayerLabels& l) {
    switch (a) {
        case FfnActivation::GeluErf: return "ggml_gelu_erf(ffn_up)";
        case FfnActivation::Relu: return "ggml_relu(ffn_up)";
        case FfnActivation::Silu: return "ggml_silu(ffn_up)";
        case FfnActivation::Gelu: break;
    }
    return l.gelu;
}

}  // namespace

// Each of the three sub-blocks normalises its input, transforms it and adds the result to the
// input as it was before the norm. The cache writes must stay ahead of the self-attention that
// reads them back, and the cross planes must already hold their keys and values when the graph
// reaches this layer.
DecoderLayerOutputs seq2seq_decoder_layer(GraphBuilder& b, ggml_tensor* input, const DecoderLayerConfig& c,
                                          const DecoderLayerWeights& w, const DecoderSelfKvStep& kv,
                                          const CrossKvPlanes& cross, const DecoderLayerLabels& l) {
    batch_checks(b, c, kv);
    const uint64_t T = c.token_count, H = c.n_heads, S = c.n_seq, D = c.head_dim;

    ggml_tensor* normed = layer_norm(b, input, c.norm_eps, w.self_norm_weight, w.self_norm_bias,
                                     {kLayerNormLabel, "decoder_self_attn_norm", "decoder_self_attn_norm"});
    // These are the projections before the head split; they are also returned among the outputs.
    const auto [q, k, v] = self_projections(b, c, normed, w);
    ggml_tensor* q_heads = split_attention_heads(b, q, D, T, H, S, l.self_q_heads);
    ggml_tensor* k_heads = split_attention_heads(b, k, D, T, H, S, l.self_k_heads);
    ggml_tensor* v_heads = split_attention_heads(b, v, D, T, H, S, l.self_v_heads);

    ggml_tensor* k_history = write_and_view(b, c, k_heads, kv.key_cache, kv.row_indices, l.self_k);
    ggml_tensor* v_history = write_and_view(b, c, v_heads, kv.value_cache, kv.row_indices, l.self_v);
    // Not const, because the pending upload is moved out of it at the end.
    OwnMask mask = self_mask(b, c, kv);
    ggml_tensor* after_self = attend(b, c, input, q_heads, k_history, v_history, mask.tensor, c.self_flash, w.o_weight, w.o_bias,
                                     kSelfLabels, l.self_flash_merge);

    ggml_tensor* cross_normed = layer_norm(b, after_self, c.norm_eps, w.cross_norm_weight, w.cross_norm_bias,
                                           {kLayerNormLabel, "decoder_cross_attn_norm", "decoder_cross_attn_norm"});
    ggml_tensor* cross_q = linear(b, cross_normed, w.cross_q_weight, w.cross_q_bias, "decoder_cross_attn_q");
    ggml_tensor* cross_q_heads = split_attention_heads(b, cross_q, D, T, H, S, l.cross_q_heads);
    ggml_tensor* cross_k = cross_kv_span_view(b, cross.key, c.cross_row_width, D, c.cross_logical_span, c.cross_resident_span,
                                              H, S, l.cross_k, cross.head_major);
    ggml_tensor* cross_v = cross_kv_span_view(b, cross.value, c.cross_row_width, D, c.cross_logical_span, c.cross_resident_span,
                                              H, S, l.cross_v, cross.head_major);
    // Cross-attention runs without a mask. Frames beyond the logical span are kept out by the
    // views above, which end at that span, so the span must be right for each sequence in the
    // batch.
    ggml_tensor* after_cross = attend(b, c, after_self, cross_q_heads, cross_k, cross_v, nullptr, c.cross_flash, w.cross_o_weight,
                                      w.cross_o_bias, kCrossLabels, l.cross_flash_merge);

    ggml_tensor* ffn_normed = layer_norm(b, after_cross, c.norm_eps, w.ffn_norm_weight, w.ffn_norm_bias,
                                         {kLayerNormLabel, "decoder_ffn_norm", "decoder_ffn_norm"});
    ggml_tensor* out = ffn(b, ffn_normed, after_cross, c.activation, std::nullopt,
                           {activation_label(c.activation, l), l.ffn_residual, nullptr},
                           {w.ffn_up_weight, w.ffn_up_bias, false, "decoder_ffn_up", "decoder_ffn_up"},
                           {w.ffn_down_weight, w.ffn_down_bias, false, "decoder_ffn_down", "decoder_ffn_down"});
    // The result of the feed-forward fills two fields, as the layer's output and again as the last
    // tap. The pending mask is empty for a fixed mask or a one-token step.
    return {out, normed, q, k, v, after_self, after_cross, out, std::move(mask.pending)};
}

// Cuts each row into heads and then swaps the head and token axes, giving [head_dim, T, H(, S)].
// For 3 tokens of width 512 and 8 heads: [512, 3] becomes [64, 8, 3] and then [64, 3, 8].
ggml_tensor* split_attention_heads(GraphBuilder& b, ggml_tensor* projection, uint64_t head_dim, uint64_t token_count,
                                   uint64_t n_heads, uint64_t n_seq, const char* label) {
    ggml_tensor* reshaped = n_seq == 1 ? b.reshape_3d(projection, head_dim, n_heads, token_count, "ggml_reshape_3d(attn_heads)")
                                       : b.reshape_4d(projection, head_dim, n_heads, token_count, n_seq, "ggml_reshape_4d(attn_heads)");
    // One token's heads already lie in order: no copy.
    return b.contiguous(b.permute(reshaped, 0, 2, 1, 3, "ggml_permute(attn_heads)"), label);
}

// Stores f32 heads into an f16 plane where each head owns a block of max_positions rows, so one
// copy per head is needed to skip the unused rows between blocks. The caller keeps position_offset
// + token_count within max_positions, as a longer run would reach into the next head's block. The
// heads must be contiguous, as split_attention_heads leaves them.
bool copy_heads_into_kv_cache(GraphBuilder& b, ggml_tensor* heads, ggml_tensor* plane, uint64_t d_model,
                              uint64_t token_count, uint64_t n_heads, uint64_t max_positions, uint64_t position_offset,
                              const char* label) {
    uint64_t r;
    // The zero test has to come first because the next operand divides by n_heads. r is the number
    // of elements one head writes in this step.
    if (n_heads == 0 || !mul(token_count, d_model / n_heads, r) || r >= k2p62) {
        shape_overflow(b, heads, label);
        return false;
    }
    const uint64_t w = d_model / n_heads;
    for (uint64_t h = 0; h < n_heads; ++h) {
        uint64_t src_offset, row, dst_offset;
        // Source offsets count 4 bytes an element and destination offsets 2. With d_model 512, 8
        // heads, 448 positions and one token at position 5, head 1 is read from byte 64 · 4 = 256
        // and written at (448 + 5) · 64 · 2 = 57984.
        if (!mul(h, r, 4, src_offset) || !mul(h, max_positions, row) || __builtin_add_overflow(row, position_offset, &row) ||
            !mul(row, w, 2, dst_offset) || dst_offset > kMaxI64) {
            shape_overflow(b, heads, label);
            return false;
        }
        ggml_tensor* src = b.view_1d(heads, r, src_offset, label);
        ggml_tensor* dst = b.view_1d(plane, r, dst_offset, label);
        // No later node takes the copy as its input, so unless it is registered on its own the
        // graph would leave it out and the cache would keep its old contents.
        b.side_effect(b.cpy(src, dst, label), label);
    }
    return b.ok();
}

// Views the cache from position 0 as [head_dim, total_token_count, H(, S)] without copying. The
// strides must describe the same f16 layout that copy_heads_into_kv_cache writes, so head_dim has
// to equal d_model / n_heads.
ggml_tensor* self_kv_history_view(GraphBuilder& b, ggml_tensor* plane, uint64_t d_model, uint64_t head_dim,
                                  uint64_t total_token_count, uint64_t n_heads, uint64_t max_positions, uint64_t n_seq,
                                  const char* label) {
    if (head_dim > kMaxI64 || n_heads == 0) return shape_overflow(b, plane, label);
    const uint64_t w = d_model / n_heads;
    uint64_t nb1, nb2;
    // Heads are max_positions rows apart, however few are in use: 448 positions of width 64 make
    // nb2 = 57344 bytes, and 8 such heads make nb3 = 458752 for a batch.
    if (!mul(head_dim, 2, nb1) || !mul(max_positions, w, 2, nb2)) return shape_overflow(b, plane, label);
    if (n_seq == 1) return b.view_3d(plane, head_dim, total_token_count, n_heads, nb1, nb2, 0, label);
    uint64_t nb3;
    if (!mul(max_positions, head_dim, n_heads, nb3) || !mul(nb3, 2, nb3)) return shape_overflow(b, plane, label);
    return b.view_4d(plane, head_dim, total_token_count, n_heads, n_seq, nb1, nb2, nb3, 0, label);
}

// Reads either of two layouts as [head_dim, logical_span, H(, S)] without moving data. Head-major
// planes carry their own strides; otherwise each frame is one row with its heads side by side, and
// the strides are computed here.
ggml_tensor* cross_kv_span_view(GraphBuilder& b, ggml_tensor* plane, uint64_t row_width, uint64_t head_dim,
                                uint64_t logical_span, uint64_t resident_span, uint64_t n_heads, uint64_t n_seq,
                                const char* label, bool head_major) {
    // The resident span is how many frames the plane has room for, the logical span how many are
    // attended; an empty one is refused as well.
    if (logical_span == 0 || logical_span > resident_span) {
        b.refuse(label, "seq2seq cross-KV logical span must be in 1..=resident span");
        return plane;
    }
    if (row_width >= k2p62 || head_dim >= k2p62) return shape_overflow(b, plane, label);
    if (head_major) {
        // Width and head count must match exactly, while the span and the sequence count may be
        // larger than asked, since the view steps by the plane's own strides.
        if (uint64_t(plane->ne[0]) != head_dim || uint64_t(plane->ne[1]) < resident_span || uint64_t(plane->ne[2]) != n_heads ||
            uint64_t(plane->ne[3]) < n_seq) {
            b.refuse(label, "seq2seq head-major cross-KV plane must be [head_dim, resident span, heads, sequences]");
            return plane;
        }
        if (n_seq == 1) return b.view_3d(plane, head_dim, logical_span, n_heads, plane->nb[1], plane->nb[2], 0, label);
        return b.view_4d(plane, head_dim, logical_span, n_heads, n_seq, plane->nb[1], plane->nb[2], plane->nb[3], 0, label);
    }
    const uint64_t element = plane->type == GGML_TYPE_F16 ? 2 : 4;  // f16 or f32 planes
    // The frame stride is larger than the head stride, which makes the view transposed: for f16
    // rows of 512 and heads of 64, the next frame is 1024 bytes on and the next head only 128.
    const uint64_t nb1 = row_width * element, nb2 = head_dim * element;
    if (n_seq == 1) return b.view_3d(plane, head_dim, logical_span, n_heads, nb1, nb2, 0, label);
    uint64_t per_seq;
    // Sequences are spaced by the resident span, not the logical one, so a shorter attended span
    // does not shift where the second sequence starts.
    if (!mul(row_width, resident_span, per_seq) || per_seq >= k2p62) return shape_overflow(b, plane, label);
    return b.view_4d(plane, head_dim, logical_span, n_heads, n_seq, nb1, nb2, per_seq * element, 0, label);
}

// Only relabels the shape, so the heads of a token must already be adjacent in memory; d_model has
// to be head_dim · n_heads.
ggml_tensor* merge_attention_heads(GraphBuilder& b, ggml_tensor* attention, uint64_t d_model, uint64_t token_count,
                                   uint64_t n_seq, const char* label) {
    uint64_t rows;
    if (!mul(token_count, n_seq, rows)) return shape_overflow(b, attention, label);
    return b.reshape_2d(attention, d_model, rows, label);
}

ggml_tensor* last_token_hidden_view(GraphBuilder& b, ggml_tensor* hidden, uint64_t width, uint64_t rows, const char* label) {
    return last_token_rows(b, hidden, width, rows, 1, {label, label});
}

// Picks the last row of each sequence from f32 rows stored sequence after sequence. With width
// 512, 4 tokens and 2 sequences, a row is 2048 bytes, the offset 6144 and the stride 8192, which
// selects rows 3 and 7.
ggml_tensor* last_token_rows(GraphBuilder& b, ggml_tensor* hidden, uint64_t width, uint64_t tokens, uint64_t n_seq, const LastTokenLabels& l) {
    if (width == 0 || tokens == 0 || n_seq == 0) b.refuse(l.view, "last-token hidden view requires non-zero dimensions");
    if (width >= k2p62) b.refuse(l.view, "last-token hidden row byte width overflows usize");
    const uint64_t row_bytes = width * 4;
    uint64_t offset = 0, stride = row_bytes;
    // The builder is tested first so that a refused zero token count never reaches tokens - 1,
    // which would wrap. The stride between sequences matters only when there is more than one.
    if (b && (!mul(tokens - 1, row_bytes, offset) || (n_seq > 1 && !mul(tokens, row_bytes, stride)))) {
        b.refuse(l.view, "last-token hidden byte offset overflows usize");
    }
    return b.contiguous(b.view_2d(hidden, width, n_seq, stride, offset, l.view), l.cont);
}

// Projects encoder rows and stores them frame by frame, the layout cross_kv_span_view reads when
// head_major is false. The destination rows are packed f32, and `offset` is in bytes. The copy is
// registered as a side effect and also returned, so a caller can refer to the write.
ggml_tensor* write_cross_plane(GraphBuilder& b, ggml_tensor* rows, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* plane, uint64_t width,
                               uint64_t frames, uint64_t offset, const CrossPlaneWriteLabels& l) {
    ggml_tensor* projected = linear_optional_bias(b, rows, {weight, bias, false, l.project, l.project});
    ggml_tensor* copy = b.cpy(projected, b.view_2d(plane, width, frames, width * sizeof(float), offset, l.view), l.copy);
    b.side_effect(copy, l.root);
    return copy;
}

// The head-major counterpart: the projection is viewed as [head_dim, frames, H] and copied
// straight into the slot. The permuted source is not contiguous, so the copy has to honour
// strides; this spares a packed intermediate.
void write_cross_heads(GraphBuilder& b, ggml_tensor* projected, ggml_tensor* slot, uint64_t head_dim, uint64_t n_heads, uint64_t frames,
                       const HeadMajorWriteLabels& l) {
    ggml_tensor* by_head = b.permute(b.reshape_3d(projected, head_dim, n_heads, frames, l.reshape), 0, 2, 1, 3, l.permute);
    b.side_effect(b.step(l.copy, [&](RunnerGraph& graph) { return checked_copy_strided(graph, by_head, slot); }), l.root);
}

Labelled<DecoderLayerOutputs> build_seq2seq_decoder_layer(RunnerGraph& graph, ggml_tensor* input,
                                                          const DecoderLayerConfig& config,
                                                          const DecoderLayerWeights& weights,
                                                          const DecoderSelfKvStep& self_kv,
                                                          const CrossKvPlanes& cross_kv,
                                                          const DecoderLayerLabels& labels) {
    // The builder lives for this call only, and its error state decides whether the outputs or the
    // labelled error come back.
    GraphBuilder b(graph);
    return built(b, seq2seq_decoder_layer(b, input, config, weights, self_kv, cross_kv, labels));
}

Labelled<TensorHandle> split_attention_heads(RunnerGraph& graph, ggml_tensor* projection, uint64_t head_dim,
                                             uint64_t token_count, uint64_t n_heads, uint64_t n_seq,
                                             const char* label) {
    GraphBuilder b(graph);
    return b.result(split_attention_heads(b, projection, head_dim, token_count, n_heads, n_seq, label));
}

std::expected<void, LabelledGraphError> copy_heads_into_kv_cache(RunnerGraph& graph, ggml_tensor* heads,
                                                                 ggml_tensor* plane, uint64_t d_model,
                                                                 uint64_t token_count, uint64_t n_heads,
                                                                 uint64_t max_positions, uint64_t position_offset,
                                                                 const char* label) {
    GraphBuilder b(graph);
    // The bool can be dropped here because a refusal is also recorded in the builder, whose status
    // is returned.
    copy_heads_into_kv_cache(b, heads, plane, d_model, token_count, n_heads, max_positions, position_offset, label);
    return b.status();
}

Labelled<TensorHandle> self_kv_history_view(RunnerGraph& graph, ggml_tensor* plane, uint64_t d_model, uint64_t head_dim,
                                            uint64_t total_token_count, uint64_t n_heads, uint64_t max_positions,
                                            uint64_t n_seq, const char* label) {
    GraphBuilder b(graph);
    return b.result(self_kv_history_view(b, plane, d_model, head_dim, total_token_count, n_heads, max_positions, n_seq, label));
}

Labelled<TensorHandle> cross_kv_span_view(RunnerGraph& graph, ggml_tensor* plane, uint64_t row_width, uint64_t head_dim,
                                          uint64_t logical_span, uint64_t resident_span, uint64_t n_heads,
                                          uint64_t n_seq, const char* label, bool head_major) {
    GraphBuilder b(graph);
    return b.result(
        cross_kv_span_view(b, plane, row_width, head_dim, logical_span, resident_span, n_heads, n_seq, label, head_major));
}

Labelled<TensorHandle> merge_attention_heads(RunnerGraph& graph, ggml_tensor* attention, uint64_t d_model,
                                             uint64_t token_count, uint64_t n_seq, const char* label) {
    GraphBuilder b(graph);
    return b.result(merge_attention_heads(b, attention, d_model, token_count, n_seq, label));
}

CheckedTensor last_token_hidden_view(RunnerGraph& graph, ggml_tensor* hidden, uint64_t width, uint64_t rows) {
    GraphBuilder b(graph);
    // The label is empty because this overload returns the bare error and drops the label.
    ggml_tensor* view = last_token_hidden_view(b, hidden, width, rows, "");
    if (auto ok = b.status(); !ok) return std::unexpected(std::move(ok.error().error));
    return TensorHandle{view, graph.context};
}

std::string DecoderStackLengthMismatch::to_string() const {
    return fmt::format("decoder layer-stack length mismatch: layers={}, cross_layers={}, self_kv_layers={}", layers,
                       cross_layers, self_kv_layers);
}

std::string DecoderStackError::to_string() const {
    // A length mismatch concerns the whole stack and prints alone; a graph error is prefixed with
    // the label of the step that failed.
    if (const auto* m = std::get_if<DecoderStackLengthMismatch>(&cause)) return m->to_string();
    const auto& e = std::get<LabelledGraphError>(cause);
    return fmt::format("{}: {}", e.label, e.error.to_string());
}

}  // namespace vestral::nn
