#include "models/whisper/decoder/decoder_layer_stack.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "models/whisper/runtime/graph_op_errors.h"
#include "models/whisper/runtime/runtime_switches.h"
#include "nn/norm.h"

namespace vestral::models::whisper {

using namespace ggml_runtime;

namespace {

// The last token's attention weights over the cross-attention keys: the layer's cross-attention
// query recomputed from its input, against the stored keys.
std::expected<ggml_tensor*, nn::DecoderStackError> cross_attention_weights(RunnerGraph& g, const WhisperDecoderDims& d,
                                                                           ggml_tensor* after_self, std::uint64_t tokens,
                                                                           const nn::DecoderLayerWeights& w,
                                                                           const nn::CrossKvPlanes& cross) {
    auto last = nn::last_token_hidden_view(g, after_self, d.hidden, tokens);
    if (!last) return std::unexpected(LabelledGraphError{"ggml_view_2d(cross_anchor_token)", last.error()});
    auto normed = nn::layer_norm_graph(g, last->tensor, 1e-5f, w.cross_norm_weight, w.cross_norm_bias,
                                       {"ggml_norm(layer_norm)", "decoder_cross_anchor_norm", "decoder_cross_anchor_norm"});
    if (!normed) return std::unexpected(normed.error());
    auto q = nn::linear_with_bias(g, normed->tensor, w.cross_q_weight, w.cross_q_bias, "decoder_cross_anchor_q");
    if (!q) return std::unexpected(q.error());
    auto heads = nn::split_attention_heads(g, q->tensor, d.head_dim, 1, d.heads, 1, "decoder_cross_anchor_q_heads");
    if (!heads) return std::unexpected(heads.error());
    auto keys = nn::cross_kv_span_view(g, cross.key, d.hidden, d.head_dim, d.encoder_frames, d.encoder_frames, d.heads, 1,
                                       "decoder_cross_anchor_k", cross.head_major);
    if (!keys) return std::unexpected(keys.error());
    auto scores = checked_mul_mat(g, keys->tensor, heads->tensor, false);
    if (!scores) return std::unexpected(LabelledGraphError{"ggml_mul_mat(cross_anchor_scores)", scores.error()});
    const float scale = 1.0f / std::sqrt(static_cast<float>(d.head_dim));
    auto weights = checked_soft_max_ext(g, scores->tensor, nullptr, scale, 0.0f);
    if (!weights) return std::unexpected(LabelledGraphError{"ggml_soft_max_ext(cross_anchor)", weights.error()});
    return weights->tensor;
}

// The output projection of the rows' final states, [vocab, rows]: one product over all rows.
std::expected<ggml_tensor*, WhisperDecoderGraphError> project_to_vocabulary(RunnerGraph& g, ggml_tensor* weight, ggml_tensor* states) {
    auto logits = checked_mul_mat(g, weight, states, false);
    if (!logits) return decoder_op_failed("ggml_mul_mat(output_projection)", logits.error());
    return logits->tensor;
}

}  // namespace

nn::DecoderLayerConfig whisper_decoder_layer_config(const WhisperDecoderDims& d, std::uint64_t tokens, std::uint64_t rows,
                                                    std::uint64_t position_offset, std::uint64_t cache_rows,
                                                    std::uint64_t n_seq, std::uint64_t cross_rows) {
    return {d.hidden, d.heads, d.head_dim, tokens, n_seq, rows, position_offset, cache_rows,
            d.encoder_frames, std::max(cross_rows, d.encoder_frames), d.hidden, 1e-5f, nn::FfnActivation::Gelu,
            whisper_decoder_self_flash_attn_switch(), whisper_decoder_cross_flash_attn_switch()};
}

std::expected<ggml_tensor*, WhisperDecoderGraphError> whisper_decoder_logits(RunnerGraph& g, ggml_tensor* hidden,
                                                                            const WhisperDecoderStack& s,
                                                                            std::vector<nn::PendingMaskUpload>& masks,
                                                                            ggml_tensor** cross_weights) {
    const WhisperDecoderDims& d = s.dims;
    std::vector<nn::DecoderLayerWeights> layer_weights;
    std::vector<nn::DecoderSelfKvStep> self_kv;
    for (const DecoderArenaLayer& l : s.weights.layers) layer_weights.push_back(l.layer);
    for (const nn::ResidentKvLayer& kv : s.self_kv) self_kv.push_back({kv.key, kv.value, s.row_indices, s.fixed_mask});
    const std::uint64_t T = s.config.token_count;
    const std::size_t last_layer = s.weights.layers.size() - 1;
    auto out = nn::run_decoder_layer_stack<nn::DecoderLayerWeights, void>(
        hidden, layer_weights, s.cross, self_kv, s.config.position_offset, nullptr,
        [&](size_t layer_index, ggml_tensor* x, const nn::DecoderLayerWeights& w, const nn::CrossKvPlanes& cross,
            const nn::DecoderSelfKvStep& kv, void*) -> std::expected<ggml_tensor*, nn::DecoderStackError> {
            auto layer = nn::build_seq2seq_decoder_layer(g, x, s.config, w, kv, cross);
            if (!layer) return std::unexpected(layer.error());
            if (layer->pending_mask) masks.push_back(*layer->pending_mask);
            if (cross_weights && layer_index == last_layer) {
                auto p = cross_attention_weights(g, d, layer->after_self_attention, T, w, cross);
                if (!p) return std::unexpected(p.error());
                *cross_weights = *p;
            }
            return layer->output;
        });
    if (!out) {
        if (const auto* graph = std::get_if<LabelledGraphError>(&out.error().cause)) {
            return decoder_execution_failed(out.error().to_string(), graph->error);
        }
        return decoder_execution_failed(out.error().to_string());
    }
    ggml_tensor* last = *out;
    const std::uint64_t S = s.config.n_seq;
    if (T > 1 && S == 1) {
        auto view = nn::last_token_hidden_view(g, *out, d.hidden, T);
        if (!view) return decoder_op_failed("ggml_view_2d(last_token)", view.error());
        last = view->tensor;
    } else if (T > 1) {
        // Row T - 1 of every sequence's T rows.
        const std::uint64_t row_bytes = d.hidden * 4;
        auto view = checked_view_2d(g, *out, d.hidden, S, T * row_bytes, (T - 1) * row_bytes);
        if (!view) return decoder_op_failed("ggml_view_2d(batched_last_token)", view.error());
        auto packed = checked_cont(g, view->tensor);
        if (!packed) return decoder_op_failed("ggml_cont(batched_last_token)", packed.error());
        last = packed->tensor;
    }
    auto normed = nn::layer_norm_graph(g, last, 1e-5f, s.weights.norm_weight, s.weights.norm_bias,
                                       {"ggml_norm(layer_norm)", "decoder_final_norm", "decoder_final_norm"});
    if (!normed) return decoder_op_failed(normed.error().label, normed.error().error);
    return project_to_vocabulary(g, s.weights.output_projection, normed->tensor);
}

}  // namespace vestral::models::whisper
