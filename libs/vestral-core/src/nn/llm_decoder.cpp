/*
 * Builds the graph of a decoder-only transformer stack, layer by layer, without running it. Each
 * layer normalizes and projects its input, writes the new keys and values into its planes, attends
 * over the written planes and passes the result through the output projection and the gated
 * feed-forward to the next layer. Refusals do not return at once: they are recorded in the
 * builder, the layer loop stops when the builder is no longer ok, and the caller has to look at
 * the status before using the tensors.
 */
#include "nn/llm_decoder.h"

#include <cmath>

#include "nn/attention.h"
#include "nn/ffn.h"
#include "nn/norm.h"
#include "nn/resident_kv.h"

namespace vestral::nn {

using namespace ggml_runtime;

namespace {

// A fused row's byte stride is its width times 4. At 2^62 elements that would be 2^64 and wrap to
// 0, so widths from there on are refused.
constexpr uint64_t kFusedWidthLimit = uint64_t{1} << 62;
// Callers see the graph error alone.
constexpr const char* kLayer = kLlmDecoderLayerLabel;
constexpr LlmDecoderLayerLabels kDefaultLabels{};

const LlmDecoderLayerLabels& labels_of(const LlmDecoderLayerSpec& s) { return s.labels != nullptr ? *s.labels : kDefaultLabels; }

// The weight as [in, out] under `label`, or as it is without one.
ggml_tensor* used_shape(GraphBuilder& b, ggml_tensor* weight, uint64_t in, uint64_t out, const char* label) {
    return label == nullptr ? weight : b.reshape_2d(weight, in, out, label);
}

ggml_type plane_type(KvElementType type) {
    switch (type) {
        case KvElementType::F16: return GGML_TYPE_F16;
        case KvElementType::Q8_0: return GGML_TYPE_Q8_0;
        // F32 shares the return below the switch, which also gives a value outside the enumerators
        // a defined result.
        case KvElementType::F32: break;
    }
    return GGML_TYPE_F32;
}

ggml_tensor* add_bias(GraphBuilder& b, ggml_tensor* x, ggml_tensor* bias, const char* label) { return bias == nullptr ? x : b.add(x, bias, label); }

// A row view of a fused projection output; contiguous when there is more than one row.
ggml_tensor* fused_slice(GraphBuilder& b, ggml_tensor* y, uint64_t width, uint64_t total, uint64_t offset, uint64_t rows, const char* label) {
    // Width, total and offset count f32 elements, hence the factors of 4. With q, k and v widths
    // of 8, 4 and 4 the stride is 64 bytes, and v starts 48 bytes into each row.
    ggml_tensor* view = b.view_2d(y, width, rows, total * 4, offset * 4, label);
    // Two or more rows lie `total` elements apart with the other projections between them, and the
    // later reshape into heads needs them packed. A single row has no gap, so it needs no copy.
    return rows < 2 ? view : b.cont(view, label);
}

struct Qkv {
    ggml_tensor* q;
    ggml_tensor* k;
    ggml_tensor* v;
};

// Returns q, k and v as [width, rows]. The fused layouts pass an empty adapter pair to `project`;
// only the split layout uses lora_q, lora_k and lora_v, and only it applies the reshape labels.
Qkv project_qkv(GraphBuilder& b, const LlmDecoderLayerSpec& s, const LlmDecoderLayerWeights& w, ggml_tensor* x, uint64_t rows) {
    const LlmDecoderLayerLabels& l = labels_of(s);
    switch (w.layout) {
        case QkvLayout::FusedQkv: {
            uint64_t total;
            // A refusal here does not leave the function. The calls below are still made, with
            // whatever `total` holds, and the failure is reported through the builder.
            if (__builtin_add_overflow(s.q_width, s.k_width, &total) || __builtin_add_overflow(total, s.v_width, &total)) {
                b.refuse(kLayer, "llm fused qkv width overflow");
            } else if (total >= kFusedWidthLimit) {
                b.refuse(kLayer, "llm fused qkv stride overflow");
            }
            ggml_tensor* y = project(b, w.projection1, x, {}, false, l.q);
            return {fused_slice(b, y, s.q_width, total, 0, rows, l.layer), fused_slice(b, y, s.k_width, total, s.q_width, rows, l.layer),
                    fused_slice(b, y, s.v_width, total, s.q_width + s.k_width, rows, l.layer)};
        }
        case QkvLayout::FusedQv: {
            uint64_t total;
            if (__builtin_add_overflow(s.q_width, s.v_width, &total)) {
                b.refuse(kLayer, "llm fused qv width overflow");
            } else if (total >= kFusedWidthLimit) {
                b.refuse(kLayer, "llm fused qv stride overflow");
            }
            ggml_tensor* y = project(b, w.projection1, x, {}, false, l.q);
            // In this layout v follows q directly in the fused output, while k comes from a weight
            // of its own.
            ggml_tensor* q = fused_slice(b, y, s.q_width, total, 0, rows, l.layer);
            ggml_tensor* v = fused_slice(b, y, s.v_width, total, s.q_width, rows, l.layer);
            return {q, project(b, w.projection2, x, {}, false, l.k), v};
        }
        case QkvLayout::Split: break;
    }
    ggml_tensor* wq = used_shape(b, w.projection1, s.d_model, s.q_width, l.q_reshape);
    ggml_tensor* wk = used_shape(b, w.projection2, s.d_model, s.k_width, l.k_reshape);
    ggml_tensor* wv = used_shape(b, w.projection3, s.d_model, s.v_width, l.v_reshape);
    return {project(b, wq, x, w.lora_q, false, l.q), project(b, wk, x, w.lora_k, false, l.k), project(b, wv, x, w.lora_v, false, l.v)};
}

// [head_dim, heads, rows] → [head_dim, T, heads, S].
ggml_tensor* attention_layout(GraphBuilder& b, ggml_tensor* x, const LlmDecoderLayerSpec& s, uint64_t heads) {
    const char* l = labels_of(s).layer;
    // With one token the layout is a pure permutation. For 8 heads and 3 sequences, [64, 8, 3]
    // becomes [64, 1, 8, 3]; the one-sequence permutation would put the 3 on the token axis
    // instead.
    if (s.token_count == 1) return s.n_seq == 1 ? b.permute(x, 0, 2, 1, 3, l) : b.permute(x, 0, 2, 3, 1, l);
    return split_heads_batched(b, x, {s.head_dim, heads, s.token_count}, s.n_seq, false, {l, l, l});
}

// Query head h reads KV head h / n_rep: each KV head repeated n_rep times in place.
ggml_tensor* expand_kv_heads(GraphBuilder& b, ggml_tensor* plane, const LlmDecoderLayerSpec& s, uint64_t positions) {
    // With 8 query heads and 2 KV heads n_rep is 4, so query heads 0 to 3 read KV head 0 and heads
    // 4 to 7 read KV head 1. The repeat axis takes the fourth dimension, which leaves no room for
    // a sequence axis: the plane must hold a single sequence.
    const uint64_t n_rep = s.n_heads / s.n_kv_heads;
    const char* l = labels_of(s).layer;
    ggml_tensor* split = b.reshape_4d(plane, s.head_dim, positions, 1, s.n_kv_heads, l);
    return b.reshape_3d(b.repeat_4d(split, s.head_dim, positions, n_rep, s.n_kv_heads, l), s.head_dim, positions, s.n_heads, l);
}

// [head_dim, n_heads, T, S] attention output.
ggml_tensor* attend(GraphBuilder& b, const LlmDecoderLayerSpec& s, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, float scale) {
    const LlmDecoderLayerLabels& l = labels_of(s);
    // The flash operator already returns heads before tokens, and it is the only path that accepts
    // a null mask.
    if (use_flash_path(b.graph(), s.flash_attention, s.head_dim)) return b.flash_attn_ext(q, k, v, mask, scale, l.flash, s.flash_f32_precision);
    if (mask == nullptr) b.refuse(kLayer, "non-flash LLM attention requires an explicit attention mask");
    ggml_tensor* o = key_value_attention(b, q, k, v, mask, scale, l.attention, true);
    // The manual path yields [head_dim, T, heads, S]. Heads and tokens are swapped back and the
    // result is made contiguous, because the output step reshapes it into flat rows.
    return b.cont(b.permute(o, 0, 2, 1, 3, l.layer), l.layer);
}

struct LayerStep {
    ggml_tensor* hidden;
    LlmKvPair planes;
    LlmKvPair new_kv;
};

ggml_tensor* residual_branch(GraphBuilder& b, const LlmDecoderLayerSpec& s, ggml_tensor* x) {
    // A multiplier of exactly 1 adds no node to the graph.
    return s.residual_multiplier == 1.0f ? x : b.scale(x, s.residual_multiplier, labels_of(s).layer);
}

LayerStep build_layer(GraphBuilder& b, const LlmDecoderLayerSpec& s, const LlmDecoderGraphInputs& in, LlmKvPair planes,
                      const LlmDecoderLayerWeights& w, ggml_tensor* hidden, float scale) {
    const LlmDecoderLayerLabels& l = labels_of(s);
    const LlmAttentionInput a = llm_attention_input(b, s, w, hidden, in.position);
    // From here on attention reads the results of set_rows, not the planes themselves. That
    // dependency is what orders the write before the read, so the new tokens can see their own
    // keys and values. The row index is per sequence and shared by all of its KV heads.
    ggml_tensor* keys = b.set_rows(planes.key, a.k, in.row_index, l.k_set_rows);
    if (l.k_root != nullptr) b.side_effect(keys, l.k_root);
    ggml_tensor* values = b.set_rows(planes.value, a.v, in.row_index, l.v_set_rows);
    if (l.v_root != nullptr) b.side_effect(values, l.v_root);
    // Grouped heads are expanded only for a single sequence without native support; otherwise
    // attention receives the smaller number of KV heads as it is. The division needs a nonzero
    // n_kv_heads.
    if (s.n_heads / s.n_kv_heads >= 2 && s.n_seq == 1 && !s.native_gqa) {
        keys = expand_kv_heads(b, keys, s, in.kv_positions);
        values = expand_kv_heads(b, values, s, in.kv_positions);
    }
    ggml_tensor* out = llm_attention_output_ffn(b, s, w, hidden, attend(b, s, a.q, keys, values, in.mask, scale));
    // Marking these as outputs keeps the allocator from reusing their memory before they are read
    // back. The tensors are returned either way, but without the mark their contents may be
    // overwritten during the run.
    if (s.export_layer_kv) {
        b.set_output(a.new_kv.key, l.layer);
        b.set_output(a.new_kv.value, l.layer);
    }
    return {out, planes, a.new_kv};
}

}  // namespace

LlmAttentionInput llm_attention_input(GraphBuilder& b, const LlmDecoderLayerSpec& s, const LlmDecoderLayerWeights& w, ggml_tensor* hidden,
                                      ggml_tensor* position) {
    const LlmDecoderLayerLabels& l = labels_of(s);
    // This product must not overflow; `build_llm_decoder_layers` refuses such counts before it
    // builds a layer.
    const uint64_t rows = s.token_count * s.n_seq;
    ggml_tensor* x = rms_norm(b, hidden, s.rms_eps, w.attn_norm, l.attn_norm);
    const bool qkv_lora = w.lora_q.a != nullptr || w.lora_k.a != nullptr || w.lora_v.a != nullptr;
    // The fused layouts would leave these adapters out of the product, so the combination is
    // refused rather than ignored.
    if (qkv_lora && w.layout != QkvLayout::Split) b.refuse(kLayer, "per-projection QKV LoRA requires split resident weights");
    const Qkv qkv = project_qkv(b, s, w, x, rows);
    // A bias spans all heads of its projection, so it is added while the rows are still flat,
    // before the split into heads.
    ggml_tensor* q_biased = add_bias(b, qkv.q, w.q_bias, l.layer);
    ggml_tensor* k_biased = add_bias(b, qkv.k, w.k_bias, l.layer);
    ggml_tensor* v_biased = add_bias(b, qkv.v, w.v_bias, l.layer);
    ggml_tensor* q = b.reshape_3d(q_biased, s.head_dim, s.n_heads, rows, l.layer);
    ggml_tensor* k = b.reshape_3d(k_biased, s.head_dim, s.n_kv_heads, rows, l.layer);
    ggml_tensor* v_heads = b.reshape_3d(v_biased, s.head_dim, s.n_kv_heads, rows, l.layer);
    // These norms come after the reshape, so each one runs over the head_dim values of one head,
    // and before the rotation.
    if (w.q_norm != nullptr) q = rms_norm(b, q, s.rms_eps, w.q_norm, l.attn_norm);
    if (w.k_norm != nullptr) k = rms_norm(b, k, s.rms_eps, w.k_norm, l.attn_norm);
    ggml_tensor* q_rot = b.rope(q, position, s.rope, l.layer);
    // Keys are rotated before they are stored, and history read from the planes is not rotated
    // again. `position` must therefore already be the token's final position when its key is
    // written.
    ggml_tensor* k_rot = b.rope(k, position, s.rope, l.layer);
    return {attention_layout(b, q_rot, s, s.n_heads), attention_layout(b, k_rot, s, s.n_kv_heads), attention_layout(b, v_heads, s, s.n_kv_heads),
            {k_rot, v_heads}};
}

ggml_tensor* llm_attention_output_ffn(GraphBuilder& b, const LlmDecoderLayerSpec& s, const LlmDecoderLayerWeights& w, ggml_tensor* hidden,
                                      ggml_tensor* attended) {
    const LlmDecoderLayerLabels& l = labels_of(s);
    // Joins the heads of each token again, so q_width must equal head_dim × n_heads. For 8 heads
    // of 64, 5 tokens and 2 sequences the result is [512, 10].
    ggml_tensor* o_rows = b.reshape_2d(attended, s.q_width, s.token_count * s.n_seq, l.layer);
    ggml_tensor* wo = used_shape(b, w.output, s.q_width, s.d_model, l.o_reshape);
    // The residual adds the hidden state from before the norm, and the multiplier scales only the
    // projected branch.
    ggml_tensor* h = b.add(hidden, residual_branch(b, s, project(b, wo, o_rows, w.lora_o, false, l.o)), l.layer);
    ggml_tensor* z = rms_norm(b, h, s.rms_eps, w.ffn_norm, l.ffn_norm);
    ggml_tensor* wg = used_shape(b, w.gate, s.d_model, s.ffn_width, l.gate_reshape);
    ggml_tensor* wu = used_shape(b, w.up, s.d_model, s.ffn_width, l.up_reshape);
    ggml_tensor* wd = used_shape(b, w.down, s.ffn_width, s.d_model, l.down_reshape);
    const std::optional<float> scale = s.residual_multiplier == 1.0f ? std::nullopt : std::optional(s.residual_multiplier);
    // z is the normalized input of the branch and h the unnormalized sum it is added back to.
    return gated_ffn(b, z, h, FfnActivation::Silu, {wg, w.lora_gate}, {wu, w.lora_up}, {wd, w.lora_down},
                     {l.gate, l.layer, l.up, l.layer, l.down, l.layer, l.layer}, true, scale);
}

LlmDecoderLayersOutput build_llm_decoder_layers(GraphBuilder& b, uint64_t n_layers, const LlmDecoderLayerSpec& s,
                                               const LlmDecoderGraphInputs& in, std::optional<std::span<const LlmKvPair>> resident,
                                               std::span<const LlmDecoderLayerWeights> layers) {
    LlmDecoderLayersOutput result;
    result.hidden = in.hidden;
    // The checks form one chain, so only the first that fails is reported. This one guards the
    // indexing of the resident planes in the loop; `layers` must likewise hold at least n_layers
    // entries.
    if (resident && resident->size() != n_layers) {
        b.refuse(kLayer, "resident KV layer count mismatch");
    } else if (!check_quantized_kv_geometry(s.host_kv_type, s.resident_kv_type, b.backend_kind(), s.head_dim, s.native_gqa,
                                            s.flash_attention)) {
        b.refuse(kLayer, "llm decoder KV cache spec is unsupported for this backend/attention mode");
    } else if (n_layers > 0 && s.token_count == 0) {
        // Before the planes, whose creation would refuse an empty dimension in its own words.
        b.refuse(kLayer, "llm decoder token_count must be positive");
    } else if (n_layers > 0 && s.n_seq == 0) {
        b.refuse(kLayer, "llm decoder n_seq must be positive");
    } else if (uint64_t rows; n_layers > 0 && __builtin_mul_overflow(s.token_count, s.n_seq, &rows)) {
        b.refuse(kLayer, "llm decoder token/sequence count overflow");
    }
    // Without an explicit scale a head_dim of 64 gives 1/8.
    const float scale = s.attention_scale.value_or(1.0f / std::sqrt(static_cast<float>(s.head_dim)));
    result.layer_kv.reserve(n_layers);
    result.layer_new_kv.reserve(n_layers);
    // With zero layers the hidden input comes back unchanged and both lists are empty. After a
    // refusal the lists can be shorter than n_layers.
    for (uint64_t i = 0; i < n_layers && b; ++i) {
        LlmKvPair planes;
        if (resident) {
            planes = (*resident)[i];
        } else {
            const ggml_type type = plane_type(s.host_kv_type);
            // The planes of every layer get the same two names, so they are told apart by their
            // index in layer_kv.
            planes.key = b.new_tensor(type, {s.head_dim, in.kv_positions, s.n_kv_heads, s.n_seq}, in.key_history_name, kLayer);
            planes.value = b.new_tensor(type, {s.head_dim, in.kv_positions, s.n_kv_heads, s.n_seq}, in.value_history_name, kLayer);
            b.set_input({planes.key, planes.value}, kLayer);
        }
        const LayerStep step = build_layer(b, s, in, planes, layers[i], result.hidden, scale);
        result.hidden = step.hidden;
        result.layer_kv.push_back(step.planes);
        result.layer_new_kv.push_back(step.new_kv);
    }
    return result;
}

std::expected<LlmDecoderLayersOutput, GgmlCpuGraphError> build_llm_decoder_layers(
    RunnerGraph& g, uint64_t n_layers, const LlmDecoderLayerSpec& s, const LlmDecoderGraphInputs& in,
    std::optional<std::span<const LlmKvPair>> resident, std::span<const LlmDecoderLayerWeights> layers) {
    GraphBuilder b(g);
    LlmDecoderLayersOutput result = build_llm_decoder_layers(b, n_layers, s, in, resident, layers);
    // The status is checked before the result is handed out, so a partly built stack never reaches
    // the caller.
    if (auto ok = b.status(); !ok) return std::unexpected(std::move(ok.error().error));
    return result;
}

}  // namespace vestral::nn
