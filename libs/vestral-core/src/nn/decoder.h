#pragma once
// One pre-norm seq2seq decoder layer (self-attention over a key-value cache, cross-attention over
// encoder planes, feed-forward, three residuals), the loop over a decoder's layers and the
// last-token row view. Shapes are fastest axis first; T new tokens, S sequences, H heads, D head width.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "nn/ffn.h"
#include "nn/masks.h"
#include "nn/norm.h"

namespace vestral::nn {

using ggml_runtime::GgmlCpuGraphError;

struct DecoderLayerConfig {
    uint64_t d_model;
    uint64_t n_heads;
    uint64_t head_dim;
    uint64_t token_count;        // T
    uint64_t n_seq;              // S
    uint64_t total_token_count;  // cache rows attended after this step, new tokens included
    uint64_t position_offset;    // cache row of the first new token (per-head copy path)
    uint64_t max_positions;
    uint64_t cross_logical_span;
    uint64_t cross_resident_span;
    uint64_t cross_row_width;
    float norm_eps;
    FfnActivation activation;
    // Flash attention when asked and the runner takes the head width; else scores, softmax, values.
    bool self_flash = true;
    bool cross_flash = true;
};

struct DecoderLayerWeights {
    ggml_tensor* self_norm_weight;
    ggml_tensor* self_norm_bias;
    ggml_tensor* q_weight;
    ggml_tensor* q_bias;
    ggml_tensor* k_weight;
    ggml_tensor* k_bias;  // may be null
    ggml_tensor* v_weight;
    ggml_tensor* v_bias;
    ggml_tensor* o_weight;
    ggml_tensor* o_bias;
    ggml_tensor* cross_norm_weight;
    ggml_tensor* cross_norm_bias;
    ggml_tensor* cross_q_weight;
    ggml_tensor* cross_q_bias;
    ggml_tensor* cross_o_weight;
    ggml_tensor* cross_o_bias;
    ggml_tensor* ffn_norm_weight;
    ggml_tensor* ffn_norm_bias;
    ggml_tensor* ffn_up_weight;
    ggml_tensor* ffn_up_bias;
    ggml_tensor* ffn_down_weight;
    ggml_tensor* ffn_down_bias;
    // Where set: the q, k and v weights stacked as one [d_model, 3·d_model] matrix and their biases as one
    // vector, taken in place of the three (q_weight to v_bias may then be null).
    ggml_tensor* qkv_weight = nullptr;
    ggml_tensor* qkv_bias = nullptr;
};

// f16 planes [D, max_positions, H, S]. With row indices (i32, one per new token, shared by every
// head and sequence) the step writes through set-rows, else by per-head copies at position_offset.
// The fixed mask is f16 [>= total_token_count, T, 1, S or 1].
struct DecoderSelfKvStep {
    ggml_tensor* key_cache;
    ggml_tensor* value_cache;
    ggml_tensor* row_indices = nullptr;
    ggml_tensor* fixed_mask = nullptr;
};

// f32 or f16 rows of cross_row_width elements, cross_resident_span rows per sequence; head h at [h·D, (h+1)·D).
// Head-major planes are [D, cross_resident_span, H, S]: each head's rows lie together, so a one-token
// step reads every head's keys and values as one stream instead of a slice of every row.
struct CrossKvPlanes {
    ggml_tensor* key;
    ggml_tensor* value;
    bool head_major = false;
};

// A mask tensor the step created; the caller uploads the values after allocation.
struct PendingMaskUpload {
    ggml_tensor* tensor;
    SharedMask values;
};

struct DecoderLayerOutputs {
    ggml_tensor* output;  // [d_model, T·S], the rows of sequence 0 first
    ggml_tensor* self_attn_norm;
    ggml_tensor* q;
    ggml_tensor* k;
    ggml_tensor* v;
    ggml_tensor* after_self_attention;
    ggml_tensor* after_cross_attention;
    ggml_tensor* layer_output;
    std::optional<PendingMaskUpload> pending_mask;
};

inline constexpr const char* kDecoderSelfMaskName = "cohere_decoder_layer_self_mask";

struct SelfKvPlaneLabels {
    const char* set_rows;  // write through row indices
    const char* copy;      // per-head copies
    const char* history;   // the rows attention reads back
};

// The labels of the layer's steps that a family may name its own way; the defaults are the layer's.
struct DecoderLayerLabels {
    const char* self_q_heads = "decoder_self_q";
    const char* self_k_heads = "decoder_self_k";
    const char* self_v_heads = "decoder_self_v";
    SelfKvPlaneLabels self_k{"decoder_self_k_set_rows", "decoder_self_k_cache", "decoder_self_k_persistent"};
    SelfKvPlaneLabels self_v{"decoder_self_v_set_rows", "decoder_self_v_cache", "decoder_self_v_persistent"};
    const char* self_flash_merge = "ggml_reshape_2d(self_merge)";
    const char* cross_q_heads = "decoder_cross_q";
    const char* cross_k = "decoder_cross_k";
    const char* cross_v = "decoder_cross_v";
    const char* cross_flash_merge = "ggml_reshape_2d(cross_merge)";
    const char* gelu = "ggml_gelu(ffn_up)";
    const char* ffn_residual = "ggml_add(ffn_residual)";
};

DecoderLayerOutputs seq2seq_decoder_layer(GraphBuilder& b, ggml_tensor* input, const DecoderLayerConfig& config,
                                          const DecoderLayerWeights& weights, const DecoderSelfKvStep& self_kv,
                                          const CrossKvPlanes& cross_kv, const DecoderLayerLabels& labels = {});

// [d_model, T·S] → contiguous [D, T, H] (S = 1) or [D, T, H, S].
ggml_tensor* split_attention_heads(GraphBuilder& b, ggml_tensor* projection, uint64_t head_dim, uint64_t token_count,
                                   uint64_t n_heads, uint64_t n_seq, const char* label);
// Writes each head's T rows into the plane at position_offset; the copies become side-effect roots.
bool copy_heads_into_kv_cache(GraphBuilder& b, ggml_tensor* heads, ggml_tensor* cache_plane, uint64_t d_model,
                              uint64_t token_count, uint64_t n_heads, uint64_t max_positions, uint64_t position_offset,
                              const char* label);
ggml_tensor* self_kv_history_view(GraphBuilder& b, ggml_tensor* cache_plane, uint64_t d_model, uint64_t head_dim,
                                  uint64_t total_token_count, uint64_t n_heads, uint64_t max_positions, uint64_t n_seq,
                                  const char* label);
ggml_tensor* cross_kv_span_view(GraphBuilder& b, ggml_tensor* cross_plane, uint64_t cross_row_width, uint64_t head_dim,
                                uint64_t cross_logical_span, uint64_t cross_resident_span, uint64_t n_heads,
                                uint64_t n_seq, const char* label, bool head_major = false);
// Attention [D, H, T, S] → [d_model, T·S].
ggml_tensor* merge_attention_heads(GraphBuilder& b, ggml_tensor* attention, uint64_t d_model, uint64_t token_count,
                                   uint64_t n_seq, const char* label);
// [width, 1] view of the last of `rows` rows.
ggml_tensor* last_token_hidden_view(GraphBuilder& b, ggml_tensor* hidden, uint64_t width, uint64_t rows,
                                    const char* label);
// The last of `tokens` rows of each of `n_seq` sequences (sequence-major), [width, n_seq]; copied
// under `cont` only when those rows are not adjacent.
struct LastTokenLabels {
    const char *view, *cont;
};
ggml_tensor* last_token_rows(GraphBuilder& b, ggml_tensor* hidden, uint64_t width, uint64_t tokens, uint64_t n_seq,
                             const LastTokenLabels& labels);

struct CrossPlaneWriteLabels {
    const char *project, *view, *copy, *root;
};
// weight·rows (+ bias when there is one), [width, frames], copied into the plane's rows from byte
// `offset` on as a side effect of the graph; the copy.
ggml_tensor* write_cross_plane(GraphBuilder& b, ggml_tensor* rows, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* plane, uint64_t width,
                               uint64_t frames, uint64_t offset, const CrossPlaneWriteLabels& labels);

struct HeadMajorWriteLabels {
    const char *reshape, *permute, *copy, *root;
};
// A projection [H·D, frames] copied head by head into `slot` ([D, frames, H], a view of a head-major
// plane) in one strided copy, as a side effect of the graph.
void write_cross_heads(GraphBuilder& b, ggml_tensor* projected, ggml_tensor* slot, uint64_t head_dim, uint64_t n_heads, uint64_t frames,
                       const HeadMajorWriteLabels& labels);

// The same for callers not on the builder.
Labelled<DecoderLayerOutputs> build_seq2seq_decoder_layer(RunnerGraph& graph, ggml_tensor* input,
                                                          const DecoderLayerConfig& config,
                                                          const DecoderLayerWeights& weights,
                                                          const DecoderSelfKvStep& self_kv,
                                                          const CrossKvPlanes& cross_kv,
                                                          const DecoderLayerLabels& labels = {});
Labelled<TensorHandle> split_attention_heads(RunnerGraph& graph, ggml_tensor* projection, uint64_t head_dim,
                                             uint64_t token_count, uint64_t n_heads, uint64_t n_seq,
                                             const char* label);
std::expected<void, LabelledGraphError> copy_heads_into_kv_cache(RunnerGraph& graph, ggml_tensor* heads,
                                                                 ggml_tensor* cache_plane, uint64_t d_model,
                                                                 uint64_t token_count, uint64_t n_heads,
                                                                 uint64_t max_positions, uint64_t position_offset,
                                                                 const char* label);
Labelled<TensorHandle> self_kv_history_view(RunnerGraph& graph, ggml_tensor* cache_plane, uint64_t d_model,
                                            uint64_t head_dim, uint64_t total_token_count, uint64_t n_heads,
                                            uint64_t max_positions, uint64_t n_seq, const char* label);
Labelled<TensorHandle> cross_kv_span_view(RunnerGraph& graph, ggml_tensor* cross_plane, uint64_t cross_row_width,
                                          uint64_t head_dim, uint64_t cross_logical_span,
                                          uint64_t cross_resident_span, uint64_t n_heads, uint64_t n_seq,
                                          const char* label, bool head_major = false);
Labelled<TensorHandle> merge_attention_heads(RunnerGraph& graph, ggml_tensor* attention, uint64_t d_model,
                                             uint64_t token_count, uint64_t n_seq, const char* label);
ggml_runtime::CheckedTensor last_token_hidden_view(RunnerGraph& graph, ggml_tensor* hidden, uint64_t width,
                                                   uint64_t rows);

struct DecoderStackLengthMismatch {
    size_t layers;
    size_t cross_layers;
    size_t self_kv_layers;
    std::string to_string() const;
};

// The error of a stack whose layer step reports labelled graph errors.
struct DecoderStackError {
    std::variant<DecoderStackLengthMismatch, LabelledGraphError> cause;
    DecoderStackError(DecoderStackLengthMismatch m) : cause(m) {}
    DecoderStackError(LabelledGraphError e) : cause(std::move(e)) {}
    std::string to_string() const;
};

// Runs a family's layer step over every layer in order, each layer's output feeding the next; the
// debug capture goes to layer 0 of a step at position 0 only. `step(layer, hidden, weights, cross,
// self_kv, capture)` returns std::expected<ggml_tensor*, E>, where E accepts a length mismatch.
template <class Weights, class Capture, class Step>
auto run_decoder_layer_stack(ggml_tensor* hidden, std::span<const Weights> layers,
                             std::span<const CrossKvPlanes> cross_planes,
                             std::span<const DecoderSelfKvStep> self_kv_steps, uint64_t position_offset,
                             Capture* capture, Step&& step)
    -> std::invoke_result_t<Step&, size_t, ggml_tensor*, const Weights&, const CrossKvPlanes&,
                            const DecoderSelfKvStep&, Capture*> {
    using Error =
        typename std::invoke_result_t<Step&, size_t, ggml_tensor*, const Weights&, const CrossKvPlanes&,
                                      const DecoderSelfKvStep&, Capture*>::error_type;
    if (layers.size() != cross_planes.size() || layers.size() != self_kv_steps.size()) {
        return std::unexpected(
            Error(DecoderStackLengthMismatch{layers.size(), cross_planes.size(), self_kv_steps.size()}));
    }
    for (size_t i = 0; i < layers.size(); ++i) {
        Capture* layer_capture = i == 0 && position_offset == 0 ? capture : nullptr;
        auto out = step(i, hidden, layers[i], cross_planes[i], self_kv_steps[i], layer_capture);
        if (!out) return out;
        hidden = *out;
    }
    return hidden;
}

}  // namespace vestral::nn
