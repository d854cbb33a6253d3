#include "nn/llm_decoder.h"

#include <cmath>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/attention.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/graph_compute.h"
#include "nn/ffn.h"
#include "nn/resident_kv.h"

namespace vestral::nn {

using namespace ggml_runtime;

namespace {

constexpr uint64_t kFusedWidthLimit = uint64_t{1} << 62;


#define VESTRAL_LLM_TRY(var, expr) \
    auto var = (expr);             \
    if (!var) return std::unexpected(std::move(var.error()))

ggml_type plane_type(KvElementType type) {
    switch (type) {
        case KvElementType::F16: return GGML_TYPE_F16;
        case KvElementType::Q8_0: return GGML_TYPE_Q8_0;
        case KvElementType::F32: break;
    }
    return GGML_TYPE_F32;
}

CheckedTensor rms_scaled(RunnerGraph& g, ggml_tensor* x, float eps, ggml_tensor* weight) {
    VESTRAL_LLM_TRY(normed, checked_rms_norm(g, x, eps));
    return checked_mul(g, normed->tensor, weight);
}

CheckedTensor add_bias(RunnerGraph& g, ggml_tensor* x, ggml_tensor* bias) {
    if (bias == nullptr) return TensorHandle{x, g.context};
    return checked_add(g, x, bias);
}

// A row view of a fused projection output; contiguous when there is more than one row.
CheckedTensor fused_slice(RunnerGraph& g, ggml_tensor* y, uint64_t width, uint64_t total, uint64_t offset, uint64_t rows) {
    VESTRAL_LLM_TRY(view, checked_view_2d(g, y, width, rows, total * 4, offset * 4));
    if (rows < 2) return view;
    return checked_cont(g, view->tensor);
}

struct Qkv {
    ggml_tensor* q;
    ggml_tensor* k;
    ggml_tensor* v;
};

std::expected<Qkv, GgmlCpuGraphError> project_qkv(RunnerGraph& g, const LlmDecoderLayerSpec& s,
                                                  const LlmDecoderLayerWeights& w, ggml_tensor* x, uint64_t rows) {
    switch (w.layout) {
        case QkvLayout::FusedQkv: {
            uint64_t total;
            if (__builtin_add_overflow(s.q_width, s.k_width, &total) || __builtin_add_overflow(total, s.v_width, &total)) {
                return refuse("llm fused qkv width overflow");
            }
            if (total >= kFusedWidthLimit) return refuse("llm fused qkv stride overflow");
            VESTRAL_LLM_TRY(y, linear_graph(g, w.projection1, x, {}, false));
            VESTRAL_LLM_TRY(q, fused_slice(g, y->tensor, s.q_width, total, 0, rows));
            VESTRAL_LLM_TRY(k, fused_slice(g, y->tensor, s.k_width, total, s.q_width, rows));
            VESTRAL_LLM_TRY(v, fused_slice(g, y->tensor, s.v_width, total, s.q_width + s.k_width, rows));
            return Qkv{q->tensor, k->tensor, v->tensor};
        }
        case QkvLayout::FusedQv: {
            uint64_t total;
            if (__builtin_add_overflow(s.q_width, s.v_width, &total)) return refuse("llm fused qv width overflow");
            if (total >= kFusedWidthLimit) return refuse("llm fused qv stride overflow");
            VESTRAL_LLM_TRY(y, linear_graph(g, w.projection1, x, {}, false));
            VESTRAL_LLM_TRY(q, fused_slice(g, y->tensor, s.q_width, total, 0, rows));
            VESTRAL_LLM_TRY(v, fused_slice(g, y->tensor, s.v_width, total, s.q_width, rows));
            VESTRAL_LLM_TRY(k, linear_graph(g, w.projection2, x, {}, false));
            return Qkv{q->tensor, k->tensor, v->tensor};
        }
        case QkvLayout::Split: break;
    }
    VESTRAL_LLM_TRY(q, linear_graph(g, w.projection1, x, w.lora_q, false));
    VESTRAL_LLM_TRY(k, linear_graph(g, w.projection2, x, w.lora_k, false));
    VESTRAL_LLM_TRY(v, linear_graph(g, w.projection3, x, w.lora_v, false));
    return Qkv{q->tensor, k->tensor, v->tensor};
}

// [head_dim, heads, rows] → [head_dim, T, heads, S].
CheckedTensor attention_layout(RunnerGraph& g, ggml_tensor* x, const LlmDecoderLayerSpec& s, uint64_t heads) {
    if (s.token_count == 1) {
        return s.n_seq == 1 ? checked_permute(g, x, 0, 2, 1, 3) : checked_permute(g, x, 0, 2, 3, 1);
    }
    VESTRAL_LLM_TRY(split, checked_reshape_4d(g, x, s.head_dim, heads, s.token_count, s.n_seq));
    return checked_permute(g, split->tensor, 0, 2, 1, 3);
}

// Query head h reads KV head h / n_rep: each KV head repeated n_rep times in place.
CheckedTensor expand_kv_heads(RunnerGraph& g, ggml_tensor* plane, const LlmDecoderLayerSpec& s, uint64_t positions) {
    const uint64_t n_rep = s.n_heads / s.n_kv_heads;
    VESTRAL_LLM_TRY(split, checked_reshape_4d(g, plane, s.head_dim, positions, 1, s.n_kv_heads));
    VESTRAL_LLM_TRY(repeated, checked_repeat_4d(g, split->tensor, s.head_dim, positions, n_rep, s.n_kv_heads));
    return checked_reshape_3d(g, repeated->tensor, s.head_dim, positions, s.n_heads);
}

bool accumulate_f32(const RunnerGraph& g, const ggml_tensor* lhs, const ggml_tensor* rhs) {
    return lhs->type == GGML_TYPE_F16 && g.f16_products_accumulate_f32 && rhs->type == GGML_TYPE_F32;
}

// [head_dim, n_heads, T, S] attention output.
CheckedTensor attend(RunnerGraph& g, const LlmDecoderLayerSpec& s, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                     ggml_tensor* mask, float scale) {
    const bool flash = s.flash_attention && flash_attn_head_dim_supported(g, s.head_dim);
    if (flash) return checked_flash_attn_ext(g, q, k, v, mask, scale, 0.0f, 0.0f, s.flash_f32_precision);
    if (mask == nullptr) return refuse("non-flash LLM attention requires an explicit attention mask");
    VESTRAL_LLM_TRY(scores, checked_mul_mat(g, k, q, accumulate_f32(g, k, q)));
    VESTRAL_LLM_TRY(probs, checked_soft_max_ext(g, scores->tensor, mask, scale, 0.0f));
    if (v->type != GGML_TYPE_F32 && v->type != GGML_TYPE_F16 && v->type != GGML_TYPE_I32) {
        return refuse("operation input type is unsupported");
    }
    VESTRAL_LLM_TRY(vt, checked_transpose(g, v));
    VESTRAL_LLM_TRY(vt_cont, checked_cont(g, vt->tensor));
    VESTRAL_LLM_TRY(o, checked_mul_mat(g, vt_cont->tensor, probs->tensor, accumulate_f32(g, vt_cont->tensor, probs->tensor)));
    VESTRAL_LLM_TRY(merged, checked_permute(g, o->tensor, 0, 2, 1, 3));
    return checked_cont(g, merged->tensor);
}

std::expected<ggml_tensor*, GgmlCpuGraphError> mark_exported(RunnerGraph& g, ggml_tensor* t) {
    if (auto ok = checked_set_output(g, t); !ok) return std::unexpected(std::move(ok.error()));
    return t;
}

struct LayerStep {
    ggml_tensor* hidden;
    LlmKvPair planes;
    LlmKvPair new_kv;
};

std::expected<LayerStep, GgmlCpuGraphError> build_layer(RunnerGraph& g, const LlmDecoderLayerSpec& s,
                                                        const LlmDecoderGraphInputs& in, LlmKvPair planes,
                                                        const LlmDecoderLayerWeights& w, ggml_tensor* hidden,
                                                        float scale) {
    const uint64_t rows = s.token_count * s.n_seq;
    VESTRAL_LLM_TRY(x, rms_scaled(g, hidden, s.rms_eps, w.attn_norm));
    const bool qkv_lora = w.lora_q.a != nullptr || w.lora_k.a != nullptr || w.lora_v.a != nullptr;
    if (qkv_lora && w.layout != QkvLayout::Split) return refuse("per-projection QKV LoRA requires split resident weights");
    VESTRAL_LLM_TRY(qkv, project_qkv(g, s, w, x->tensor, rows));
    VESTRAL_LLM_TRY(q_biased, add_bias(g, qkv->q, w.q_bias));
    VESTRAL_LLM_TRY(k_biased, add_bias(g, qkv->k, w.k_bias));
    VESTRAL_LLM_TRY(v_biased, add_bias(g, qkv->v, w.v_bias));
    VESTRAL_LLM_TRY(q_heads, checked_reshape_3d(g, q_biased->tensor, s.head_dim, s.n_heads, rows));
    VESTRAL_LLM_TRY(k_heads, checked_reshape_3d(g, k_biased->tensor, s.head_dim, s.n_kv_heads, rows));
    VESTRAL_LLM_TRY(v_heads, checked_reshape_3d(g, v_biased->tensor, s.head_dim, s.n_kv_heads, rows));
    ggml_tensor* q = q_heads->tensor;
    ggml_tensor* k = k_heads->tensor;
    if (w.q_norm != nullptr) {
        VESTRAL_LLM_TRY(normed, rms_scaled(g, q, s.rms_eps, w.q_norm));
        q = normed->tensor;
    }
    if (w.k_norm != nullptr) {
        VESTRAL_LLM_TRY(normed, rms_scaled(g, k, s.rms_eps, w.k_norm));
        k = normed->tensor;
    }
    VESTRAL_LLM_TRY(q_rot, checked_rope_ext(g, q, in.position, s.rope));
    VESTRAL_LLM_TRY(k_rot, checked_rope_ext(g, k, in.position, s.rope));

    VESTRAL_LLM_TRY(q_att, attention_layout(g, q_rot->tensor, s, s.n_heads));
    VESTRAL_LLM_TRY(k_att, attention_layout(g, k_rot->tensor, s, s.n_kv_heads));
    VESTRAL_LLM_TRY(v_att, attention_layout(g, v_heads->tensor, s, s.n_kv_heads));
    VESTRAL_LLM_TRY(k_written, checked_set_rows_side_effect(g, planes.key, k_att->tensor, in.row_index));
    VESTRAL_LLM_TRY(v_written, checked_set_rows_side_effect(g, planes.value, v_att->tensor, in.row_index));
    ggml_tensor* keys = k_written->tensor;
    ggml_tensor* values = v_written->tensor;
    if (s.n_heads / s.n_kv_heads >= 2 && s.n_seq == 1 && !s.native_gqa) {
        VESTRAL_LLM_TRY(k_rep, expand_kv_heads(g, keys, s, in.kv_positions));
        VESTRAL_LLM_TRY(v_rep, expand_kv_heads(g, values, s, in.kv_positions));
        keys = k_rep->tensor;
        values = v_rep->tensor;
    }
    VESTRAL_LLM_TRY(o, attend(g, s, q_att->tensor, keys, values, in.mask, scale));
    VESTRAL_LLM_TRY(o_rows, checked_reshape_2d(g, o->tensor, s.q_width, rows));
    VESTRAL_LLM_TRY(a, linear_graph(g, w.output, o_rows->tensor, w.lora_o, false));
    VESTRAL_LLM_TRY(h, checked_add(g, hidden, a->tensor));
    VESTRAL_LLM_TRY(z, rms_scaled(g, h->tensor, s.rms_eps, w.ffn_norm));
    VESTRAL_LLM_TRY(out, gated_ffn_graph(g, z->tensor, h->tensor, FfnActivation::Silu, {w.gate, w.lora_gate},
                                         {w.up, w.lora_up}, {w.down, w.lora_down}));
    if (s.export_layer_kv) {
        VESTRAL_LLM_TRY(k_out, mark_exported(g, k_rot->tensor));
        VESTRAL_LLM_TRY(v_out, mark_exported(g, v_heads->tensor));
    }
    return LayerStep{out->tensor, planes, {k_rot->tensor, v_heads->tensor}};
}

}  // namespace

std::expected<LlmDecoderLayersOutput, GgmlCpuGraphError> build_llm_decoder_layers(
    RunnerGraph& g, uint64_t n_layers, const LlmDecoderLayerSpec& s, const LlmDecoderGraphInputs& in,
    std::optional<std::span<const LlmKvPair>> resident, std::span<const LlmDecoderLayerWeights> layers) {
    if (resident && resident->size() != n_layers) return refuse("resident KV layer count mismatch");
    if (!check_quantized_kv_geometry(s.host_kv_type, s.resident_kv_type, g.backend_kind, s.head_dim, s.native_gqa,
                                     s.flash_attention)) {
        return refuse("llm decoder KV cache spec is unsupported for this backend/attention mode");
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(s.head_dim));
    LlmDecoderLayersOutput result;
    result.layer_kv.reserve(n_layers);
    result.layer_new_kv.reserve(n_layers);
    result.hidden = in.hidden;
    for (uint64_t i = 0; i < n_layers; ++i) {
        // Before the planes, whose creation would refuse an empty dimension in its own words.
        if (s.token_count == 0) return refuse("llm decoder token_count must be positive");
        if (s.n_seq == 0) return refuse("llm decoder n_seq must be positive");
        uint64_t rows;
        if (__builtin_mul_overflow(s.token_count, s.n_seq, &rows)) return refuse("llm decoder token/sequence count overflow");
        LlmKvPair planes;
        if (resident) {
            planes = (*resident)[i];
        } else {
            const ggml_type type = plane_type(s.host_kv_type);
            VESTRAL_LLM_TRY(key, runner_new_tensor_4d(g, type, s.head_dim, in.kv_positions, s.n_kv_heads, s.n_seq,
                                                      in.key_history_name));
            VESTRAL_LLM_TRY(value, runner_new_tensor_4d(g, type, s.head_dim, in.kv_positions, s.n_kv_heads, s.n_seq,
                                                        in.value_history_name));
            if (auto ok = entry_checks(g, "ggml_set_input"); !ok) return std::unexpected(std::move(ok.error()));
            ggml_set_input(key->tensor);
            ggml_set_input(value->tensor);
            planes = {key->tensor, value->tensor};
        }
        VESTRAL_LLM_TRY(step, build_layer(g, s, in, planes, layers[i], result.hidden, scale));
        result.hidden = step->hidden;
        result.layer_kv.push_back(step->planes);
        result.layer_new_kv.push_back(step->new_kv);
    }
    return result;
}

}  // namespace vestral::nn
