// The decoder's layers over the embedded tokens of one step, then the final norm and the output
// projection of each sequence's last token.
#include <algorithm>
#include <cmath>

#include "ggml_runtime/graph_builder.h"
#include "models/whisper/decoder/persistent_decoder.h"
#include "models/whisper/runtime/graph_op_errors.h"
#include "models/whisper/runtime/runtime_switches.h"
#include "nn/linear.h"
#include "nn/norm.h"

namespace vestral::models::whisper {

using namespace ggml_runtime;

namespace {

// Whisper's decoder names the shared layer's steps its own way.
constexpr nn::DecoderLayerLabels kWhisperLayerLabels{"self_q",
                                                     "self_k",
                                                     "self_v",
                                                     {"ggml_set_rows(self_k_write)", "ggml_cpy(self_k_write)", "ggml_view_3d(self_k_cache)"},
                                                     {"ggml_set_rows(self_v_write)", "ggml_cpy(self_v_write)", "ggml_view_3d(self_v_cache)"},
                                                     "ggml_reshape_2d(self_flash)",
                                                     "cross_q",
                                                     "ggml_view(cross_k)",
                                                     "ggml_view(cross_v)",
                                                     "ggml_reshape_2d(cross_flash)",
                                                     "ggml_gelu(decoder_mlp_fc1)",
                                                     "ggml_add(mlp_residual)"};

// The last token's attention weights over the cross-attention keys: the layer's cross-attention
// query recomputed from its input, against the stored keys.
ggml_tensor* cross_attention_weights(GraphBuilder& b, const WhisperDecoderDims& d, ggml_tensor* after_self, std::uint64_t tokens,
                                     const nn::DecoderLayerWeights& w, const nn::CrossKvPlanes& cross) {
    ggml_tensor* last = nn::last_token_hidden_view(b, after_self, d.hidden, tokens, "ggml_view_2d(cross_anchor_token)");
    ggml_tensor* normed = nn::layer_norm(b, last, 1e-5f, w.cross_norm_weight, w.cross_norm_bias,
                                         {"ggml_norm(layer_norm)", "decoder_cross_anchor_norm", "decoder_cross_anchor_norm"});
    ggml_tensor* q = nn::linear(b, normed, w.cross_q_weight, w.cross_q_bias, "decoder_cross_anchor_q");
    ggml_tensor* heads = nn::split_attention_heads(b, q, d.head_dim, 1, d.heads, 1, "decoder_cross_anchor_q_heads");
    ggml_tensor* keys = nn::cross_kv_span_view(b, cross.key, d.hidden, d.head_dim, d.encoder_frames, d.encoder_frames, d.heads, 1,
                                               "decoder_cross_anchor_k", cross.head_major);
    ggml_tensor* scores = b.mul_mat(keys, heads, "ggml_mul_mat(cross_anchor_scores)");
    return b.soft_max_ext(scores, nullptr, 1.0f / std::sqrt(static_cast<float>(d.head_dim)), 0.0f, "ggml_soft_max_ext(cross_anchor)");
}

constexpr nn::LastTokenLabels kOneLastToken{"ggml_view_2d(last_token_state)", nullptr};
constexpr nn::LastTokenLabels kEachLastToken{"ggml_view_2d(batched_last_token)", "ggml_cont(batched_last_token)"};

}  // namespace

ggml_tensor* WhisperPersistentDecoder::decoder_logits(DecoderGraphBuild& build, ggml_tensor* hidden, std::uint64_t tokens, std::uint64_t rows,
                                                     std::uint64_t position_offset, ggml_tensor* row_indices, ggml_tensor* fixed_mask,
                                                     ggml_tensor** cross_weights, std::optional<std::uint64_t> only,
                                                     std::optional<WhisperLogitRows> logit_rows) const {
    GraphBuilder& b = build.builder;
    const WhisperDecoderDims& d = dims_;
    std::vector<nn::ResidentKvLayer> self_kv = self_kv_.layers;
    std::vector<nn::CrossKvPlanes> cross = cross_planes_;
    // Sequence `only` of a plane of S sequences: every row of every head.
    auto sequence = [&](ggml_tensor* p, const char* label) {
        return b.view_4d(p, p->ne[0], p->ne[1], p->ne[2], 1, p->nb[1], p->nb[2], p->nb[3], *only * p->nb[3], label);
    };
    for (std::size_t i = 0; only && i < self_kv.size(); ++i) {
        for (ggml_tensor** plane : {&self_kv[i].key, &self_kv[i].value}) *plane = sequence(*plane, "ggml_view_4d(prefill_sequence_self_kv)");
        for (ggml_tensor** plane : {&cross[i].key, &cross[i].value}) *plane = sequence(*plane, "ggml_view_4d(prefill_sequence_cross_kv)");
    }
    const std::size_t layers = w_.layers.size();
    if (cross.size() != layers || self_kv.size() != layers) {
        return build.refuse(decoder_execution_failed(nn::DecoderStackLengthMismatch{layers, cross.size(), self_kv.size()}.to_string()).error());
    }
    const std::uint64_t T = tokens, S = only ? 1 : n_seq_;
    // Without a mask a step sees every row up to its own: right only for one token of one sequence.
    if (fixed_mask == nullptr && (T != 1 || S != 1)) {
        return build.refuse(decoder_input_invalid("decoder self-attention mask was not prepared for multi-token step").error());
    }
    // A step refused before the layers stays the refused step.
    build.settle([](const LabelledGraphError& e) { return whisper_decoder_op_error(e.label, e.error); });
    // Each sequence's cross-attention rows start a padded context after the previous one's. Only flash
    // attention reads a q8_0 store: the plain path's values are transposed, which q8_0 rows cannot be.
    const bool q8_store = layers > 0 && cross[0].key->type == GGML_TYPE_Q8_0;
    const nn::DecoderLayerConfig config{d.hidden, d.heads, d.head_dim, T, S, rows, position_offset, d.max_positions, d.encoder_frames,
                                        std::max(padded_context_, d.encoder_frames), d.hidden, 1e-5f, nn::FfnActivation::Gelu,
                                        whisper_decoder_self_flash_attn_switch(), whisper_decoder_cross_flash_attn_switch() || q8_store};
    for (std::size_t l = 0; l < layers; ++l) {
        const nn::DecoderLayerWeights& w = w_.layers[l].layer;
        const nn::DecoderSelfKvStep kv{self_kv[l].key, self_kv[l].value, row_indices, fixed_mask};
        nn::DecoderLayerOutputs layer = nn::seq2seq_decoder_layer(b, hidden, config, w, kv, cross[l], kWhisperLayerLabels);
        if (cross_weights && l + 1 == layers) *cross_weights = cross_attention_weights(b, d, layer.after_self_attention, T, w, cross[l]);
        hidden = layer.output;
    }
    build.settle([](const LabelledGraphError& e) {
        return decoder_execution_failed(nn::DecoderStackError(e).to_string(), e.error).error();
    });
    // Row T - 1 of every sequence's T rows; one token per sequence is the state itself.
    ggml_tensor* last = T == 1 ? hidden : nn::last_token_rows(b, hidden, d.hidden, T, S, S == 1 ? kOneLastToken : kEachLastToken);
    ggml_tensor* normed = nn::layer_norm(b, last, 1e-5f, w_.norm_weight, w_.norm_bias,
                                         {"ggml_norm(layer_norm)", "ggml_mul(layer_norm_affine)", "ggml_add(layer_norm_bias)"});
    // The output projection of the rows' final states, [vocab, rows]: one product over all rows. Its
    // rows of some ids alone are a view: each row's dot is the one the whole product computes.
    ggml_tensor* projection = w_.output_projection;
    if (logit_rows) {
        projection = b.view_2d(projection, projection->ne[0], logit_rows->count, projection->nb[1],
                               logit_rows->first * projection->nb[1], "ggml_view_2d(logit_rows)");
    }
    return b.mul_mat(projection, normed, "ggml_mul_mat(linear)");
}

}  // namespace vestral::models::whisper
