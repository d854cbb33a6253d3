/*
 * Rescores CTC hypotheses with an attention decoder. build_dolphin_decoder_weights loads the
 * weights into an arena once; build_dolphin_decoder_graph then validates a request, builds one
 * graph holding a decoder pass for each hypothesis, and runs it. The passes share the
 * cross-attention keys and values computed from the encoder output, so that work is done once per
 * layer. The logits come back in hypothesis order and are turned into log-probabilities, mixed
 * with the CTC scores and sorted. Validation must precede the graph, because the graph and the
 * scoring index by token id and length without checking again.
 */
#include "models/dolphin/decoder/decoder.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "models/dolphin/runtime/arena_loader.h"
#include "nn/attention.h"
#include "nn/causal_mask_input.h"
#include "nn/ffn.h"
#include "nn/graph_run.h"
#include "nn/linear.h"
#include "nn/norm.h"

namespace vestral::models::dolphin {

using namespace ggml_runtime;
using nn::GraphBuilder;

namespace {

// The rescoring fails in the decoder's words.
std::unexpected<DolphinJointDecodeError> decoder_failure(const DolphinDecoderError& e) {
    return std::unexpected(DolphinJointDecodeError::nested(e.to_string()));
}
std::unexpected<DolphinJointDecodeError> decoder_shape(std::string m) { return decoder_failure(DolphinDecoderError::shape(std::move(m))); }

// The order is tied to LayerSlot: part p fills slot 2p with its weight and slot 2p + 1 with its
// bias. For example src_attn.linear_q is part 6, so it lands in slots 12 and 13, which are SrcQW
// and SrcQB. Reordering one list without the other would swap weights.
constexpr const char* kLayerParts[13] = {"norm1", "self_attn.linear_q", "self_attn.linear_k", "self_attn.linear_v", "self_attn.linear_out",
                                         "norm2", "src_attn.linear_q",  "src_attn.linear_k",  "src_attn.linear_v",  "src_attn.linear_out",
                                         "norm3", "feed_forward.w_1",   "feed_forward.w_2"};
enum LayerSlot : std::size_t {
    Norm1W, Norm1B, SelfQW, SelfQB, SelfKW, SelfKB, SelfVW, SelfVB, SelfOW, SelfOB, Norm2W, Norm2B, SrcQW, SrcQB, SrcKW, SrcKB, SrcVW, SrcVB,
    SrcOW, SrcOB, Norm3W, Norm3B, UpW, UpB, DownW, DownB
};

}  // namespace

// A missing type gives false, as does a device other than Vulkan. The result is carried in the
// weights' f32_precision and reaches the attention, feed-forward and output layers.
bool dolphin_decoder_f32_precision(bool vulkan, std::optional<std::int32_t> type) {
    return vulkan && type && (*type == GGML_TYPE_F16 || *type == GGML_TYPE_Q4_K);
}

std::expected<DolphinDecoderWeights, DolphinDecoderError> build_dolphin_decoder_weights(GgmlGraphRunner& runner, const DolphinDecoderGeometry& g,
                                                                                      const DolphinRuntimeWeights& weights, bool f32_precision) {
    DolphinDecoderWeights dec{};
    dec.geometry = g;
    dec.f32_precision = f32_precision;
    // Each layer has 13 parts with a weight and a bias, hence 26. The other 6 are the embedding,
    // the position table, and the weight and bias of both the final norm and the output layer. Two
    // layers make 58 tensors.
    DolphinArenaLoader load(weights, runner, dec.arena, 26 * g.n_layers + 6, "dolphin_dec_weight");
    const std::uint64_t D = g.d_model;
    using Dims = std::vector<std::uint64_t>;
    dec.embed = load.f32("decoder.embed.0.weight", Dims{D, g.vocab_size}, "weight_alloc_2d");
    dec.positions = load.f32("decoder.embed.1.pe", Dims{D, g.max_ctx}, "weight_alloc_pos");
    for (std::uint64_t i = 0; i < g.n_layers; ++i) {
        DolphinDecoderLayer l{};
        for (std::size_t part = 0; part < 13; ++part) {
            const std::string base = fmt::format("decoder.decoders.{}.{}", i, kLayerParts[part]);
            const bool is_norm = part == 0 || part == 5 || part == 10;
            // Only the feed-forward parts are not square: w_1 (part 11) maps D to ffn_dim and w_2
            // (part 12) maps ffn_dim back to D. The bias length is out, which is D for the norms
            // as well.
            const std::uint64_t in = part == 12 ? g.ffn_dim : D, out = part == 11 ? g.ffn_dim : D;
            l.t[2 * part] = is_norm ? load.f32(base + ".weight", Dims{D}, "weight_alloc_1d") : load.linear(base + ".weight", in, out);
            l.t[2 * part + 1] = load.f32(base + ".bias", Dims{out}, "weight_alloc_1d");
        }
        dec.layers.push_back(l);
    }
    dec.after_norm_w = load.f32("decoder.after_norm.weight", Dims{D}, "weight_alloc_1d");
    dec.after_norm_b = load.f32("decoder.after_norm.bias", Dims{D}, "weight_alloc_1d");
    dec.output_w = load.linear("decoder.output_layer.weight", D, g.vocab_size);
    dec.output_b = load.f32("decoder.output_layer.bias", Dims{g.vocab_size}, "weight_alloc_1d");
    // The loads above return tensors without a result to check, so this is where a load failure is
    // turned into an error. It comes after the last declaration.
    if (auto ok = load.upload(); !ok) return std::unexpected(DolphinDecoderError::of_load(ok.error()));
    return dec;
}

// Log-softmax of the row at c, without building the whole distribution. The caller must keep c
// inside the row. For the row {1, 3}, m is 3 and the sum is exp(-2) + 1, about 1.135, so c = 0
// gives -2 - 0.127 = -2.127 and c = 1 gives -0.127.
float dolphin_row_log_probability(std::span<const float> row, std::uint32_t c) {
    float m = -std::numeric_limits<float>::infinity();
    for (float x : row) {
        // NaN values are passed over when looking for the maximum, but they still enter the sum
        // below, so a row holding one yields NaN.
        if (!std::isnan(x) && x > m) m = x;
    }
    double sum = 0;
    // Subtracting the maximum first keeps the exponents of finite logits at or below 0, so large
    // logits cannot overflow the exponential.
    for (float x : row) sum += std::exp(static_cast<double>(x - m));
    return (row[c] - m) - static_cast<float>(std::log(sum));
}

namespace {

constexpr nn::HeadSplitLabels kSplit{"attn_reshape", "attn_permute", "attn_cont"};
constexpr nn::SoftmaxAttentionLabels kAttention{"attention", "attention", {"attn_v_t", "attn_v_t", "attn_ctx", "attn_merge", "attn_merge", "attn_merge"}};
constexpr nn::ProjectedAttentionLabels kSelfAttention{{"self_attn_q", "self_attn_k", "self_attn_v", "self_attn_out"}, {kSplit, kSplit, kSplit}, kAttention};
constexpr nn::ProjectedAttentionLabels kCrossAttention{{"cross_attn_q", "cross_attn_k", "cross_attn_v", "cross_attn_out"}, {kSplit, kSplit, kSplit}, kAttention};

// The four projections from the query weight at `slot` on, each weight followed by its bias.
nn::ProjectedAttentionWeights attention_weights(const DolphinDecoderLayer& l, std::size_t slot) {
    // Relies on LayerSlot listing Q, K, V and output side by side: SelfQW covers slots 2 to 9 and
    // SrcQW slots 12 to 19.
    return {l.t[slot], l.t[slot + 1], l.t[slot + 2], l.t[slot + 3], l.t[slot + 4], l.t[slot + 5], l.t[slot + 6], l.t[slot + 7]};
}

// Holds references to the builder, the weights and their geometry, so it must not outlive them. It
// is created inside the graph callback and dropped when that returns. cross_heads has to run for
// the layers before sequence, which takes the results.
class DecoderGraph {
public:
    DecoderGraph(GraphBuilder& b, const DolphinDecoderWeights& dec, std::uint64_t frames) : b_(b), dec_(dec), geo_(dec.geometry), frames_(frames) {}

    ggml_tensor* norm(ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, const char* label) {
        return nn::layer_norm(b_, x, geo_.layer_norm_eps, w, b, {label, label, label});
    }
    nn::ProjectedAttentionShape shape(std::uint64_t queries, std::uint64_t keys) const {
        return {{geo_.head_dim, geo_.n_heads, queries}, keys, std::nullopt, dec_.f32_precision};
    }
    // A layer's cross-attention keys and values over the encoder frames, shared by every sequence.
    nn::KeyValueHeads cross_heads(ggml_tensor* enc, const DolphinDecoderLayer& l) {
        // Keys and values both come from the encoder frames, so the frame count fills both places
        // of the shape; the query length does not matter yet.
        return nn::projected_key_values(b_, enc, shape(frames_, frames_), attention_weights(l, SrcQW), kCrossAttention);
    }

    // One sequence's logits (vocab, L), given the layers' shared cross heads.
    ggml_tensor* sequence(ggml_tensor* tokens, ggml_tensor* mask, std::uint64_t L, std::span<const nn::KeyValueHeads> cross) {
        const std::uint64_t D = geo_.d_model;
        // Token embeddings are scaled by the square root of the model width before positions are
        // added, for example by 16 when D is 256. Scaling after the addition would enlarge the
        // positions too.
        ggml_tensor* e = b_.scale(b_.get_rows(dec_.embed, tokens, "embed_get_rows"), std::sqrt(static_cast<float>(D)), "embed_xscale");
        // Views the first L rows of the position table, with a row stride of D four-byte floats. L
        // must not exceed max_ctx, which rescoring_sequences has checked.
        ggml_tensor* x = b_.add(e, b_.view_2d(dec_.positions, D, L, D * 4, 0, "embed_pos_view"), "embed_pos");
        for (std::size_t i = 0; i < dec_.layers.size(); ++i) {
            const DolphinDecoderLayer& l = dec_.layers[i];
            ggml_tensor* h = norm(x, l.t[Norm1W], l.t[Norm1B], "self_attn_norm");
            // Queries, keys and values all come from the normalised input, and the causal mask
            // stops a position from seeing later tokens. The residual below adds the input from
            // before the norm.
            ggml_tensor* a = nn::projected_attention(b_, h, h, mask, shape(L, L), attention_weights(l, SelfQW), kSelfAttention);
            ggml_tensor* x1 = b_.add(x, a, "decoder_layer");
            ggml_tensor* h2 = norm(x1, l.t[Norm2W], l.t[Norm2B], "cross_attn_norm");
            // No mask is passed, as every token may attend to all encoder frames. cross[i] must
            // belong to layer i.
            ggml_tensor* c = nn::projected_attention(b_, h2, cross[i], nullptr, shape(L, frames_), attention_weights(l, SrcQW), kCrossAttention);
            ggml_tensor* x2 = b_.add(x1, c, "decoder_layer");
            x = nn::ffn(b_, norm(x2, l.t[Norm3W], l.t[Norm3B], "ffn_norm"), x2, nn::FfnActivation::Relu, std::nullopt, {"ffn_relu", "ffn_residual", nullptr},
                        {l.t[UpW], l.t[UpB], dec_.f32_precision, "ffn_up", "ffn_up"}, {l.t[DownW], l.t[DownB], dec_.f32_precision, "ffn_down", "ffn_down"});
        }
        ggml_tensor* y = norm(x, dec_.after_norm_w, dec_.after_norm_b, "after_norm");
        return nn::linear(b_, y, {dec_.output_w, dec_.output_b, dec_.f32_precision, "output_layer", "output_layer_bias"});
    }

private:
    GraphBuilder& b_;
    const DolphinDecoderWeights& dec_;
    const DolphinDecoderGeometry& geo_;
    std::uint64_t frames_;
};

// Each hypothesis's ids after the prompt, or the request's first refusal.
std::expected<std::vector<std::vector<std::int32_t>>, DolphinJointDecodeError> rescoring_sequences(
    const DolphinDecoderGeometry& geo, std::span<const float> encoder_out, std::uint64_t t, const DolphinJointDecodeOptions& options,
    const std::vector<CtcHypothesis>& hypotheses, const std::function<bool()>& is_canceled) {
    const std::uint64_t D = geo.d_model, V = geo.vocab_size;
    // The first token of a hypothesis is scored from the logits at the last prompt position, so
    // without a prompt there would be no such row.
    if (options.prompt_ids.empty()) return std::unexpected(DolphinJointDecodeError::shape("prompt prefix must be non-empty"));
    if (is_canceled && is_canceled()) return std::unexpected(DolphinJointDecodeError::canceled("attention rescoring"));
    if (t == 0 || encoder_out.size() != t * D) return decoder_shape(fmt::format("encoder_out has {} values, expected {}x{}", encoder_out.size(), t, D));
    // The end token indexes a logits row: one outside the vocabulary is refused before scoring.
    if (options.eos_id >= V) return decoder_shape(fmt::format("eos token {} out of vocab range {}", options.eos_id, V));
    std::vector<std::vector<std::int32_t>> sequences;
    for (const CtcHypothesis& h : hypotheses) {
        std::vector<std::int32_t>& s = sequences.emplace_back(options.prompt_ids.begin(), options.prompt_ids.end());
        s.insert(s.end(), h.ids.begin(), h.ids.end());
        // The end token is scored but not fed to the decoder, so it takes no position: a prompt of
        // 4 with 10 ids needs 14 positions, not 15.
        if (s.size() > geo.max_ctx) return decoder_shape(fmt::format("prompt length {} exceeds position table {}", s.size(), geo.max_ctx));
        for (std::int32_t id : s) {
            // The cast turns a negative id into a large unsigned value, so one comparison refuses
            // both ends; -1 becomes 4294967295.
            if (static_cast<std::uint32_t>(id) >= V) return decoder_shape(fmt::format("prompt token {} out of vocab range {}", static_cast<std::uint32_t>(id), V));
        }
    }
    return sequences;
}

// Each hypothesis scored from its sequence's logits (its ids and the end token after the prompt),
// combined with its CTC score, best first.
std::expected<std::vector<RescoredHypothesis>, DolphinJointDecodeError> score_hypotheses(const std::vector<std::vector<float>>& logits, std::uint64_t V,
                                                                                         const DolphinJointDecodeOptions& options,
                                                                                         const std::vector<CtcHypothesis>& hypotheses,
                                                                                         const std::function<bool()>& is_canceled) {
    const std::uint64_t P = options.prompt_ids.size();
    std::vector<RescoredHypothesis> scored;
    for (std::size_t i = 0; i < hypotheses.size(); ++i) {
        if (is_canceled && is_canceled()) return std::unexpected(DolphinJointDecodeError::canceled("attention rescoring"));
        const auto& ids = hypotheses[i].ids;
        auto row = [&](std::uint64_t r) { return std::span<const float>(logits[i]).subspan(r * V, V); };
        float score = 0;
        // Row r holds the prediction for the token after position r. With a prompt of 4 and ids
        // {7, 9}, row 3 scores 7 and row 4 scores 9.
        for (std::size_t j = 0; j < ids.size(); ++j) score += dolphin_row_log_probability(row(P - 1 + j), ids[j]);
        // In the same example this reads row 5, the last of the 6. An empty hypothesis is scored
        // on the end token alone, from the last prompt row.
        score += dolphin_row_log_probability(row(P - 1 + ids.size()), options.eos_id);
        // Only the CTC score is weighted. With a weight of 0.5, a CTC score of -10 and an
        // attention score of -4, the combined score is -9.
        scored.push_back({ids, hypotheses[i].ctc_score, score, options.ctc_weight * hypotheses[i].ctc_score + score});
    }
    // Best first; equal or unordered scores by their ids.
    std::stable_sort(scored.begin(), scored.end(), [](const RescoredHypothesis& a, const RescoredHypothesis& b) {
        // The id order settles equal scores, so a tie does not depend on the order in which the
        // hypotheses arrived.
        return std::islessgreater(a.combined_score, b.combined_score) ? a.combined_score > b.combined_score : ids_before(a.ids, b.ids);
    });
    return scored;
}

}  // namespace

std::expected<std::vector<RescoredHypothesis>, DolphinJointDecodeError> build_dolphin_decoder_graph(
    GgmlGraphRunner& runner, const DolphinDecoderWeights& dec, std::span<const float> encoder_out, std::uint64_t t,
    const DolphinJointDecodeOptions& options, const std::vector<CtcHypothesis>& hypotheses, const std::function<bool()>& is_canceled,
    const DolphinProgress* progress) {
    const std::uint64_t D = dec.geometry.d_model, V = dec.geometry.vocab_size;
    auto checked = rescoring_sequences(dec.geometry, encoder_out, t, options, hypotheses, is_canceled);
    if (!checked) return std::unexpected(std::move(checked.error()));
    const std::vector<std::vector<std::int32_t>>& sequences = *checked;
    std::vector<std::vector<float>> logits;
    // With no hypotheses the graph is skipped, yet progress is still reported and the result is an
    // empty list.
    if (!sequences.empty()) {
        auto computed = nn::compute_graph_once(runner, [&](GraphBuilder& b) {
            DecoderGraph graph(b, dec, t);
            ggml_tensor* enc = nn::declare_input(b, GGML_TYPE_F32, {D, t}, "dolphin_dec_encoder_out", "input_alloc_encoder", "mark_input(encoder_out)");
            std::vector<nn::KeyValueHeads> cross;
            // One entry per layer, in layer order, as sequence looks them up by layer index.
            // Building them here keeps the encoder projections from being repeated for each
            // hypothesis.
            for (const auto& layer : dec.layers) cross.push_back(graph.cross_heads(enc, layer));
            nn::GraphOnce io{.uploads = {{enc, encoder_out, "dolphin_dec_encoder_out", "upload_encoder"}}, .prepare_label = "prepare_outputs"};
            std::vector<std::pair<ggml_tensor*, ggml_tensor*>> inputs;  // each sequence's tokens and mask
            for (const auto& s : sequences) {
                ggml_tensor* tokens = nn::declare_input(b, GGML_TYPE_I32, {s.size()}, "dolphin_dec_tokens", "input_alloc_tokens", "mark_input(tokens)");
                ggml_tensor* mask = nn::declare_input(b, GGML_TYPE_F16, {s.size(), s.size()}, "dolphin_dec_causal_mask", "input_alloc_mask",
                                                      "mark_input(causal_mask)");
                // Outputs are added in hypothesis order, which is what lets score_hypotheses pair
                // logits[i] with hypotheses[i]. Each sequence has its own tokens and mask sized to
                // its length, so no padding is needed.
                io.outputs.push_back(graph.sequence(tokens, mask, s.size(), cross));
                inputs.emplace_back(tokens, mask);
            }
            // The input pairs are captured by value because the local vector ends with this
            // callback. The sequences can be captured by reference, since they belong to the
            // enclosing function and outlast the computation.
            io.upload = [&sequences, inputs](GraphBuilder& up) {
                for (std::size_t i = 0; i < sequences.size(); ++i) {
                    up.upload_i32(inputs[i].first, sequences[i], "dolphin_dec_tokens", "upload_tokens");
                    nn::upload_causal_mask(up, inputs[i].second, sequences[i].size(), "upload_mask", "dolphin_dec_causal_mask", "upload_mask");
                }
            };
            return io;
        });
        if (!computed) return decoder_failure(DolphinDecoderError::ggml(computed.error().stage_label("input_alloc_encoder"), std::move(computed.error().cause)));
        logits = computed->next(sequences.size());
    }
    // The count runs on from t: with 100 frames this reports 101 of 102, and the call after
    // scoring reports 102 of 102. Both a null pointer and an empty function mean no reporting.
    if (progress && *progress) (*progress)(t + 1, t + 2);
    auto scored = score_hypotheses(logits, V, options, hypotheses, is_canceled);
    if (!scored) return std::unexpected(std::move(scored.error()));
    if (progress && *progress) (*progress)(t + 2, t + 2);
    return std::move(*scored);
}

}  // namespace vestral::models::dolphin
