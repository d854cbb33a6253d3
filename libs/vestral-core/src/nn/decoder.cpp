#include "nn/decoder.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/attention.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "ggml_runtime/graph_compute.h"
#include "nn/encoder_attention.h"
#include "nn/labelled.h"

namespace vestral::nn {

using namespace ggml_runtime;

namespace {

constexpr uint64_t k2p62 = uint64_t{1} << 62;
constexpr uint64_t kMaxI64 = (uint64_t{1} << 63) - 1;
constexpr const char* kLayerLabel = "seq2seq_layer";
constexpr const char* kLayerNormLabel = "ggml_norm(layer_norm)";

std::unexpected<LabelledGraphError> shape_overflow(const char* label) {
    return std::unexpected(labelled_refusal(label, "nn::decoder shape overflow"));
}

bool mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool mul(uint64_t a, uint64_t b, uint64_t c, uint64_t& out) { return mul(a, b, out) && mul(out, c, out); }

std::expected<void, LabelledGraphError> batch_checks(const DecoderLayerConfig& c, const DecoderSelfKvStep& kv) {
    if (c.n_seq == 0) return std::unexpected(labelled_refusal(kLayerLabel, "seq2seq n_seq must be positive"));
    if (c.n_seq > 1 && kv.row_indices == nullptr) {
        return std::unexpected(labelled_refusal(kLayerLabel, "batched seq2seq self-KV requires row indices"));
    }
    if (c.n_seq > 1 && kv.fixed_mask == nullptr) {
        return std::unexpected(labelled_refusal(kLayerLabel, "batched seq2seq self-attention requires a fixed mask"));
    }
    return {};
}

struct PlaneLabels {
    const char* set_rows;
    const char* copy;
    const char* history;
};

// Writes this step's heads into one cache plane and returns the view attention reads back.
Labelled<TensorHandle> write_and_view(RunnerGraph& g, const DecoderLayerConfig& c, ggml_tensor* heads,
                                      ggml_tensor* plane, ggml_tensor* row_indices, const PlaneLabels& labels) {
    ggml_tensor* source = plane;
    if (row_indices != nullptr) {
        VESTRAL_NN_STEP(written, at(labels.set_rows, checked_set_rows_side_effect(g, plane, heads, row_indices)));
        source = written->tensor;
    } else {
        VESTRAL_NN_STEP(copied, copy_heads_into_kv_cache(g, heads, plane, c.d_model, c.token_count, c.n_heads,
                                                         c.max_positions, c.position_offset, labels.copy));
    }
    return self_kv_history_view(g, source, c.d_model, c.head_dim, c.total_token_count, c.n_heads, c.max_positions,
                                c.n_seq, labels.history);
}

struct OwnMask {
    ggml_tensor* tensor = nullptr;
    std::optional<PendingMaskUpload> pending;
};

Labelled<OwnMask> self_mask(RunnerGraph& g, const DecoderLayerConfig& c, const DecoderSelfKvStep& kv) {
    if (kv.fixed_mask != nullptr) return OwnMask{kv.fixed_mask, std::nullopt};
    if (c.token_count == 1) return OwnMask{};
    const uint64_t t = c.token_count;
    VESTRAL_NN_STEP(mask, at("ggml_new_tensor_3d(layer_self_mask)",
                             runner_new_tensor_3d_f16(g, t, t, 1, kDecoderSelfMaskName)));
    if (auto ok = entry_checks(g, "ggml_set_input"); !ok) {
        return std::unexpected(LabelledGraphError{"ggml_set_input(layer_self_mask)", std::move(ok.error())});
    }
    ggml_set_name(mask->tensor, kDecoderSelfMaskName);
    ggml_set_input(mask->tensor);
    VESTRAL_NN_STEP(values, build_causal_attention_mask(t, "decoder_self_mask"));
    return OwnMask{mask->tensor, PendingMaskUpload{mask->tensor, std::move(*values)}};
}

struct AttentionLabels {
    const char* flash;
    const char* flash_merge;
    const char* scores;
    const char* scores_cont;
    const char* softmax;
    const char* mask;  // the mask's attended columns
    std::array<const char*, 6> values;  // values transposed (permute, cont), context, merge (permute, cont, reshape)
    const char* projection;
    const char* residual;
};

constexpr AttentionLabels kSelfLabels{"ggml_flash_attn_ext(self)",
                                      "ggml_reshape_2d(self_flash)",
                                      "ggml_mul_mat(self_qk)",
                                      "ggml_cont(self_qk)",
                                      "ggml_soft_max_ext(self_qk)",
                                      "ggml_cont(self_mask)",
                                      {"ggml_permute(self_v_t)", "ggml_cont(self_v_t)", "ggml_mul_mat(self_av)",
                                       "ggml_permute(self_merge)", "ggml_cont(self_merge)", "ggml_reshape_2d(self_merge)"},
                                      "decoder_self_attn_o",
                                      "ggml_add(self_residual)"};
constexpr AttentionLabels kCrossLabels{"ggml_flash_attn_ext(cross)",
                                       "ggml_reshape_2d(cross_flash)",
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
Labelled<TensorHandle> attention(RunnerGraph& g, const DecoderLayerConfig& c, ggml_tensor* q, ggml_tensor* k,
                                 ggml_tensor* v, ggml_tensor* mask, bool flash, const AttentionLabels& labels) {
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
    if (flash) {
        VESTRAL_NN_STEP(attn, at(labels.flash, checked_flash_attn_ext(g, q, k, v, mask, scale, 0.0f, 0.0f, false)));
        return merge_attention_heads(g, attn->tensor, c.d_model, c.token_count, c.n_seq, labels.flash_merge);
    }
    uint64_t rows;
    if (!mul(c.token_count, c.n_seq, rows)) return shape_overflow(labels.values[5]);
    VESTRAL_NN_STEP(scores, at(labels.scores, checked_mul_mat(g, k, q, false)));
    VESTRAL_NN_STEP(packed, at(labels.scores_cont, checked_cont(g, scores->tensor)));
    if (mask != nullptr && mask->ne[0] > packed->tensor->ne[0]) {
        // A mask wider than the attended positions: the softmax takes exactly their columns.
        VESTRAL_NN_STEP(columns, at(labels.mask, checked_view_4d(g, mask, packed->tensor->ne[0], mask->ne[1], mask->ne[2],
                                                                 mask->ne[3], mask->nb[1], mask->nb[2], mask->nb[3], 0)));
        VESTRAL_NN_STEP(narrowed, at(labels.mask, checked_cont(g, columns->tensor)));
        mask = narrowed->tensor;
    }
    VESTRAL_NN_STEP(probs, at(labels.softmax, checked_soft_max_ext(g, packed->tensor, mask, scale, 0.0f)));
    return merge_attention_values(g, v, probs->tensor, {c.head_dim, c.n_heads, rows}, labels.values);
}

// Attention, output projection and residual add.
Labelled<TensorHandle> attend(RunnerGraph& g, const DecoderLayerConfig& c, ggml_tensor* residual, ggml_tensor* q,
                              ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, bool flash_asked, ggml_tensor* o_weight,
                              ggml_tensor* o_bias, const AttentionLabels& labels) {
    const bool flash = use_flash_path(g, flash_asked, c.head_dim);
    VESTRAL_NN_STEP(merged, attention(g, c, q, k, v, mask, flash, labels));
    VESTRAL_NN_STEP(projected, linear_with_bias(g, merged->tensor, o_weight, o_bias, labels.projection));
    return at(labels.residual, checked_add(g, residual, projected->tensor));
}

const char* activation_label(FfnActivation a) {
    switch (a) {
        case FfnActivation::GeluErf: return "ggml_gelu_erf(ffn_up)";
        case FfnActivation::Relu: return "ggml_relu(ffn_up)";
        case FfnActivation::Silu: return "ggml_silu(ffn_up)";
        case FfnActivation::Gelu: break;
    }
    return "ggml_gelu(decoder_mlp_fc1)";
}

}  // namespace

Labelled<DecoderLayerOutputs> build_seq2seq_decoder_layer(RunnerGraph& g, ggml_tensor* input,
                                                          const DecoderLayerConfig& c, const DecoderLayerWeights& w,
                                                          const DecoderSelfKvStep& kv, const CrossKvPlanes& cross) {
    if (auto ok = batch_checks(c, kv); !ok) return std::unexpected(std::move(ok.error()));
    const uint64_t T = c.token_count, H = c.n_heads, S = c.n_seq, D = c.head_dim;

    VESTRAL_NN_STEP(normed, layer_norm_graph(g, input, c.norm_eps, w.self_norm_weight, w.self_norm_bias,
                                             {kLayerNormLabel, "decoder_self_attn_norm", "decoder_self_attn_norm"}));
    VESTRAL_NN_STEP(q, linear_with_bias(g, normed->tensor, w.q_weight, w.q_bias, "decoder_self_attn_q"));
    VESTRAL_NN_STEP(k, linear_with_bias(g, normed->tensor, w.k_weight, w.k_bias, "decoder_self_attn_k"));
    VESTRAL_NN_STEP(v, linear_with_bias(g, normed->tensor, w.v_weight, w.v_bias, "decoder_self_attn_v"));
    if (auto ok = expand_side_by_side(g, {q->tensor, k->tensor, v->tensor}, "decoder_self_attn_qkv_order"); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    VESTRAL_NN_STEP(q_heads, split_attention_heads(g, q->tensor, D, T, H, S, "self_q"));
    VESTRAL_NN_STEP(k_heads, split_attention_heads(g, k->tensor, D, T, H, S, "decoder_self_k"));
    VESTRAL_NN_STEP(v_heads, split_attention_heads(g, v->tensor, D, T, H, S, "decoder_self_v"));

    VESTRAL_NN_STEP(k_history, write_and_view(g, c, k_heads->tensor, kv.key_cache, kv.row_indices,
                                              {"ggml_set_rows(self_k_write)", "ggml_cpy(self_k_write)",
                                               "ggml_view_3d(self_k_cache)"}));
    VESTRAL_NN_STEP(v_history, write_and_view(g, c, v_heads->tensor, kv.value_cache, kv.row_indices,
                                              {"ggml_set_rows(self_v_write)", "ggml_cpy(self_v_write)",
                                               "ggml_view_3d(self_v_cache)"}));
    VESTRAL_NN_STEP(mask, self_mask(g, c, kv));
    VESTRAL_NN_STEP(after_self, attend(g, c, input, q_heads->tensor, k_history->tensor, v_history->tensor, mask->tensor,
                                       c.self_flash, w.o_weight, w.o_bias, kSelfLabels));

    VESTRAL_NN_STEP(cross_normed,
                    layer_norm_graph(g, after_self->tensor, c.norm_eps, w.cross_norm_weight, w.cross_norm_bias,
                                     {kLayerNormLabel, "decoder_cross_attn_norm", "decoder_cross_attn_norm"}));
    VESTRAL_NN_STEP(cross_q, linear_with_bias(g, cross_normed->tensor, w.cross_q_weight, w.cross_q_bias,
                                              "decoder_cross_attn_q"));
    VESTRAL_NN_STEP(cross_q_heads, split_attention_heads(g, cross_q->tensor, D, T, H, S, "cross_q"));
    VESTRAL_NN_STEP(cross_k, cross_kv_span_view(g, cross.key, c.cross_row_width, D, c.cross_logical_span,
                                                c.cross_resident_span, H, S, "ggml_view(cross_k)", cross.head_major));
    VESTRAL_NN_STEP(cross_v, cross_kv_span_view(g, cross.value, c.cross_row_width, D, c.cross_logical_span,
                                                c.cross_resident_span, H, S, "ggml_view(cross_v)", cross.head_major));
    VESTRAL_NN_STEP(after_cross, attend(g, c, after_self->tensor, cross_q_heads->tensor, cross_k->tensor,
                                        cross_v->tensor, nullptr, c.cross_flash, w.cross_o_weight, w.cross_o_bias,
                                        kCrossLabels));

    VESTRAL_NN_STEP(ffn_normed, layer_norm_graph(g, after_cross->tensor, c.norm_eps, w.ffn_norm_weight,
                                                 w.ffn_norm_bias, {kLayerNormLabel, "decoder_ffn_norm", "decoder_ffn_norm"}));
    VESTRAL_NN_STEP(out, ffn_graph(g, ffn_normed->tensor, after_cross->tensor, c.activation, std::nullopt,
                                   {activation_label(c.activation), "ggml_add(mlp_residual)", nullptr},
                                   {w.ffn_up_weight, w.ffn_up_bias, false, "decoder_ffn_up", "decoder_ffn_up"},
                                   {w.ffn_down_weight, w.ffn_down_bias, false, "decoder_ffn_down", "decoder_ffn_down"}));
    return DecoderLayerOutputs{out->tensor,         normed->tensor,     q->tensor,
                               k->tensor,           v->tensor,          after_self->tensor,
                               after_cross->tensor, out->tensor,        std::move(mask->pending)};
}

Labelled<TensorHandle> split_attention_heads(RunnerGraph& g, ggml_tensor* projection, uint64_t head_dim,
                                             uint64_t token_count, uint64_t n_heads, uint64_t n_seq,
                                             const char* label) {
    auto reshaped = n_seq == 1
                        ? at("ggml_reshape_3d(attn_heads)",
                             checked_reshape_3d(g, projection, head_dim, n_heads, token_count))
                        : at("ggml_reshape_4d(attn_heads)",
                             checked_reshape_4d(g, projection, head_dim, n_heads, token_count, n_seq));
    if (!reshaped) return reshaped;
    VESTRAL_NN_STEP(permuted, at("ggml_permute(attn_heads)", checked_permute(g, reshaped->tensor, 0, 2, 1, 3)));
    // One token's heads already lie in order: no copy.
    return at(label, checked_contiguous(g, permuted->tensor));
}

std::expected<void, LabelledGraphError> copy_heads_into_kv_cache(RunnerGraph& g, ggml_tensor* heads,
                                                                 ggml_tensor* plane, uint64_t d_model,
                                                                 uint64_t token_count, uint64_t n_heads,
                                                                 uint64_t max_positions, uint64_t position_offset,
                                                                 const char* label) {
    if (n_heads == 0) return shape_overflow(label);
    const uint64_t w = d_model / n_heads;
    uint64_t r;
    if (!mul(token_count, w, r) || r >= k2p62) return shape_overflow(label);
    for (uint64_t h = 0; h < n_heads; ++h) {
        uint64_t src_offset, row, dst_offset;
        if (!mul(h, r, 4, src_offset) || !mul(h, max_positions, row) ||
            __builtin_add_overflow(row, position_offset, &row) || !mul(row, w, 2, dst_offset) ||
            dst_offset > kMaxI64) {
            return shape_overflow(label);
        }
        VESTRAL_NN_STEP(src, at(label, checked_view_1d(g, heads, r, src_offset)));
        VESTRAL_NN_STEP(dst, at(label, checked_view_1d(g, plane, r, dst_offset)));
        VESTRAL_NN_STEP(copy, at(label, checked_cpy(g, src->tensor, dst->tensor)));
        if (auto ok = mark_side_effect_root(g, copy->tensor); !ok) {
            return std::unexpected(LabelledGraphError{label, std::move(ok.error())});
        }
    }
    return {};
}

Labelled<TensorHandle> self_kv_history_view(RunnerGraph& g, ggml_tensor* plane, uint64_t d_model, uint64_t head_dim,
                                            uint64_t total_token_count, uint64_t n_heads, uint64_t max_positions,
                                            uint64_t n_seq, const char* label) {
    if (head_dim > kMaxI64 || n_heads == 0) return shape_overflow(label);
    const uint64_t w = d_model / n_heads;
    uint64_t nb1, nb2;
    if (!mul(head_dim, 2, nb1) || !mul(max_positions, w, 2, nb2)) return shape_overflow(label);
    if (n_seq == 1) {
        return at(label, checked_view_3d(g, plane, head_dim, total_token_count, n_heads, nb1, nb2, 0));
    }
    uint64_t nb3;
    if (!mul(max_positions, head_dim, n_heads, nb3) || !mul(nb3, 2, nb3)) return shape_overflow(label);
    return at(label, checked_view_4d(g, plane, head_dim, total_token_count, n_heads, n_seq, nb1, nb2, nb3, 0));
}

Labelled<TensorHandle> cross_kv_span_view(RunnerGraph& g, ggml_tensor* plane, uint64_t row_width, uint64_t head_dim,
                                          uint64_t logical_span, uint64_t resident_span, uint64_t n_heads,
                                          uint64_t n_seq, const char* label, bool head_major) {
    if (logical_span == 0 || logical_span > resident_span) {
        return std::unexpected(labelled_refusal(label, "seq2seq cross-KV logical span must be in 1..=resident span"));
    }
    if (row_width >= k2p62 || head_dim >= k2p62) return shape_overflow(label);
    if (head_major) {
        if (uint64_t(plane->ne[0]) != head_dim || uint64_t(plane->ne[1]) < resident_span ||
            uint64_t(plane->ne[2]) != n_heads || uint64_t(plane->ne[3]) < n_seq) {
            return std::unexpected(labelled_refusal(label, "seq2seq head-major cross-KV plane must be [head_dim, resident span, heads, sequences]"));
        }
        if (n_seq == 1) return at(label, checked_view_3d(g, plane, head_dim, logical_span, n_heads, plane->nb[1], plane->nb[2], 0));
        return at(label, checked_view_4d(g, plane, head_dim, logical_span, n_heads, n_seq, plane->nb[1], plane->nb[2],
                                         plane->nb[3], 0));
    }
    const uint64_t element = plane->type == GGML_TYPE_F16 ? 2 : 4;  // f16 or f32 planes
    const uint64_t nb1 = row_width * element, nb2 = head_dim * element;
    if (n_seq == 1) return at(label, checked_view_3d(g, plane, head_dim, logical_span, n_heads, nb1, nb2, 0));
    uint64_t per_seq;
    if (!mul(row_width, resident_span, per_seq) || per_seq >= k2p62) return shape_overflow(label);
    return at(label,
              checked_view_4d(g, plane, head_dim, logical_span, n_heads, n_seq, nb1, nb2, per_seq * element, 0));
}

Labelled<TensorHandle> merge_attention_heads(RunnerGraph& g, ggml_tensor* attention, uint64_t d_model,
                                             uint64_t token_count, uint64_t n_seq, const char* label) {
    uint64_t rows;
    if (!mul(token_count, n_seq, rows)) return shape_overflow(label);
    return at(label, checked_reshape_2d(g, attention, d_model, rows));
}

CheckedTensor last_token_hidden_view(RunnerGraph& g, ggml_tensor* hidden, uint64_t width, uint64_t rows) {
    if (width == 0 || rows == 0) return refuse("last-token hidden view requires non-zero dimensions");
    if (width >= k2p62) return refuse("last-token hidden row byte width overflows usize");
    const uint64_t row_bytes = width * 4;
    uint64_t offset;
    if (!mul(rows - 1, row_bytes, offset)) return refuse("last-token hidden byte offset overflows usize");
    return checked_view_2d(g, hidden, width, 1, row_bytes, offset);
}

std::string DecoderStackLengthMismatch::to_string() const {
    return fmt::format("decoder layer-stack length mismatch: layers={}, cross_layers={}, self_kv_layers={}", layers,
                       cross_layers, self_kv_layers);
}

std::string DecoderStackError::to_string() const {
    if (const auto* m = std::get_if<DecoderStackLengthMismatch>(&cause)) return m->to_string();
    const auto& e = std::get<LabelledGraphError>(cause);
    return fmt::format("{}: {}", e.label, e.error.to_string());
}

}  // namespace vestral::nn
