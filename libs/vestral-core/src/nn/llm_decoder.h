#pragma once
// The decoder-only language-model layer stack (Qwen2/Qwen3/Granite block): RMSNorm, query/key/value
// projections (fused or split, optional biases and low-rank adapters), optional per-head q/k
// RMSNorm, NeoX RoPE, key/value row writes into planes, grouped-query attention, output
// projection, SwiGLU feed-forward and the two residuals. Shapes are fastest axis first; rows =
// token_count × n_seq, the rows of sequence s at [s·T, (s+1)·T). The final RMSNorm is the caller's.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ggml_runtime/checked_ops/loaded_weights.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "nn/attention.h"
#include "nn/linear.h"
#include "nn/norm.h"
#include "nn/resident_kv.h"
#include "nn/rotary.h"

namespace vestral::nn {

using ggml_runtime::GgmlCpuGraphError;
using ggml_runtime::KvElementType;
using ggml_runtime::RopeParams;

enum class QkvLayout : uint8_t { FusedQkv = 0, FusedQv = 1, Split = 2 };

inline constexpr const char* kLlmDecoderLayerLabel = "llm_decoder_layer";

// The stage labels of one layer's steps, by default all kLlmDecoderLayerLabel. A reshape label
// reshapes that (split) projection weight to its used two-dimensional shape before its product.
struct LlmDecoderLayerLabels {
    static constexpr const char* L = kLlmDecoderLayerLabel;
    NormStageLabels attn_norm{L, L, L}, ffn_norm{L, L, L};
    const char *q_reshape = nullptr, *k_reshape = nullptr, *v_reshape = nullptr;
    const char *q = L, *k = L, *v = L;
    const char* layer = L;  // heads, rotary, layouts, biases, residuals and scales
    const char *o_reshape = nullptr, *o = L;
    const char *gate_reshape = nullptr, *up_reshape = nullptr, *down_reshape = nullptr;
    const char *gate = L, *up = L, *down = L;
    const char *k_set_rows = L, *v_set_rows = L;
    // Set: each plane write is also a side-effect root, so it runs though no output reads it.
    const char *k_root = nullptr, *v_root = nullptr;
    const char* flash = L;
    KeyValueAttentionLabels attention{L, L, L, L, L};
};

struct LlmDecoderLayerSpec {
    uint64_t d_model = 0;
    uint64_t head_dim = 0;
    uint64_t n_heads = 0;
    uint64_t n_kv_heads = 0;
    uint64_t q_width = 0;
    uint64_t k_width = 0;
    uint64_t v_width = 0;
    uint64_t token_count = 0;
    uint64_t n_seq = 0;
    RopeParams rope;
    float rms_eps = 1e-6f;
    KvElementType host_kv_type = KvElementType::F32;
    KvElementType resident_kv_type = KvElementType::F16;
    bool native_gqa = true;
    bool flash_attention = true;
    bool flash_f32_precision = false;
    bool export_layer_kv = false;
    float residual_multiplier = 1.0f;  // scales the attention and FFN branches
    std::optional<float> attention_scale;  // of the scores; none: 1/sqrt(head_dim)
    uint64_t ffn_width = 0;                     // the feed-forward weights' used width, for their reshapes
    const LlmDecoderLayerLabels* labels = nullptr;  // none: every step under kLlmDecoderLayerLabel
};

struct LlmDecoderGraphInputs {
    ggml_tensor* hidden = nullptr;     // [d_model, rows] f32
    ggml_tensor* row_index = nullptr;  // i32 [T, 1, S, 1]: plane row of each new token
    ggml_tensor* position = nullptr;   // i32 [rows]: RoPE position of each row
    const char* key_history_name = nullptr;
    const char* value_history_name = nullptr;
    ggml_tensor* mask = nullptr;  // optional f16 [kv_positions, T, 1, S]
    uint64_t kv_positions = 0;
};

using LlmKvPair = ResidentKvLayer;

struct LlmDecoderLayerWeights {
    QkvLayout layout = QkvLayout::Split;
    ggml_tensor* projection1 = nullptr;  // fused QKV, fused QV, or Q
    ggml_tensor* projection2 = nullptr;  // K (FusedQv, Split)
    ggml_tensor* projection3 = nullptr;  // V (Split)
    ggml_tensor* attn_norm = nullptr;
    ggml_tensor* output = nullptr;
    ggml_tensor* ffn_norm = nullptr;
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;
    ggml_tensor* down = nullptr;
    ggml_tensor* q_bias = nullptr;
    ggml_tensor* k_bias = nullptr;
    ggml_tensor* v_bias = nullptr;
    ggml_tensor* q_norm = nullptr;
    ggml_tensor* k_norm = nullptr;
    LoraPair lora_q, lora_k, lora_v, lora_o, lora_gate, lora_up, lora_down;
};

struct LlmDecoderLayersOutput {
    std::vector<LlmKvPair> layer_kv;      // the planes each layer wrote into
    std::vector<LlmKvPair> layer_new_kv;  // keys after RoPE and values of the current tokens
    ggml_tensor* hidden = nullptr;        // [d_model, rows] before any final norm
};

// One layer's attention operands: q, k, v [head_dim, T, heads, S] rotated (not v) and laid out for
// attention, and the new keys and values as the [head_dim, n_kv_heads, rows] rows a cache stores.
struct LlmAttentionInput {
    ggml_tensor *q, *k, *v;
    LlmKvPair new_kv;
};
LlmAttentionInput llm_attention_input(GraphBuilder& b, const LlmDecoderLayerSpec& spec, const LlmDecoderLayerWeights& w, ggml_tensor* hidden,
                                      ggml_tensor* position);
// The rest of the layer over `attended` (q_width × rows values, token-major): output projection and
// residual, RMSNorm, SwiGLU feed-forward and residual.
ggml_tensor* llm_attention_output_ffn(GraphBuilder& b, const LlmDecoderLayerSpec& spec, const LlmDecoderLayerWeights& w, ggml_tensor* hidden,
                                      ggml_tensor* attended);

// Adds every layer to the graph under construction; computes nothing. Without resident planes
// each layer gets two fresh history inputs of the host KV type, named by the inputs.
LlmDecoderLayersOutput build_llm_decoder_layers(GraphBuilder& b, uint64_t n_layers, const LlmDecoderLayerSpec& spec,
                                               const LlmDecoderGraphInputs& inputs,
                                               std::optional<std::span<const LlmKvPair>> resident_planes,
                                               std::span<const LlmDecoderLayerWeights> layers);
// The same on a graph of its own builder, its refusal bare.
std::expected<LlmDecoderLayersOutput, GgmlCpuGraphError> build_llm_decoder_layers(
    ggml_runtime::RunnerGraph& graph, uint64_t n_layers, const LlmDecoderLayerSpec& spec,
    const LlmDecoderGraphInputs& inputs, std::optional<std::span<const LlmKvPair>> resident_planes,
    std::span<const LlmDecoderLayerWeights> layers);

}  // namespace vestral::nn
