/*
 * Runs one decoder step on a FireRedAedDecoderRuntime and records in decoded_prefix how many
 * tokens the self-KV holds. decode_step_firered_aed checks the history, cuts off the cached part
 * and hands the rest to one_off_step or reusable_step; both build the same network through
 * build_chain and differ in how the KV row and mask are supplied. The cross-KV must have been
 * filled for the request beforehand, which also sets decoded_prefix back to 0.
 * release_firered_decode_graph_residency drops the graph state between requests.
 */
#include "models/firered_aed/decoder/decode_step.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

#include "common/first_failure.h"
#include "decoding/graph_input_indices.h"
#include "ggml_runtime/device_top1.h"
#include "ggml_runtime/graph_compute.h"
#include "nn/decoder.h"
#include "nn/norm.h"
#include "nn/one_token_step.h"
#include "nn/prefix_step.h"

namespace vestral::models::firered_aed {

using namespace ggml_runtime;
using DE = FireRedAedDecoderError;

namespace {

constexpr float kDecoderNormEps = 1e-5f;

// The key projection has no bias.
nn::DecoderLayerWeights layer_view(const FireRedAedDecoderLayerWeights& w) {
    // Filled by position from pointers of one type, so two swapped entries would still compile.
    // The cross-attention key and value weights do not appear, because they are applied once per
    // request when the cross-KV is filled.
    return {w.self_attn_norm_weight, w.self_attn_norm_bias, w.self_attn_q_weight, w.self_attn_q_bias, w.self_attn_k_weight, nullptr,
            w.self_attn_v_weight,    w.self_attn_v_bias,    w.self_attn_out_weight, w.self_attn_out_bias, w.cross_attn_norm_weight, w.cross_attn_norm_bias,
            w.cross_attn_q_weight,   w.cross_attn_q_bias,   w.cross_attn_out_weight, w.cross_attn_out_bias, w.ffn_norm_weight, w.ffn_norm_bias,
            w.ffn_up_weight,         w.ffn_up_bias,         w.ffn_down_weight,     w.ffn_down_bias};
}

// tokens is the number fed now, total the self-KV rows that attention spans, start the first row
// of the span being written. A 4-token prompt is {4, 4, 0}, the next one-off step {1, 5, 4}. The
// reusable graph uses {1, capacity, 0} and takes its row from an input.
struct StepShape {
    std::uint64_t tokens, total, start;
    ggml_tensor* row = nullptr;   // reusable graph: the self-KV row written
    ggml_tensor* mask = nullptr;  // causal [n, n, 1] or the fixed-capacity mask
};

// The stages of the chain around the layers, one set per graph.
struct ChainLabels {
    // Two sets of names, so that a failure label tells which of the two graphs it came from.
    const char *embed, *xscale, *position, *add_position, *out_norm, *output_proj;
};
constexpr ChainLabels kOneOffChain{"embed_get_rows", "embed_xscale", "position_get_rows", "embed_add_pos", "decoder_out_norm", "output_proj"};
constexpr ChainLabels kReuseChain{"reuse_embed_get_rows", "reuse_embed_xscale",     "reuse_position_get_rows",
                                  "reuse_embed_add_pos",  "reuse_decoder_out_norm", "reuse_output_proj"};

// Embedding, blocks, tail norm, last row, projection; the logits [V, 1].
ggml_tensor* build_chain(nn::GraphBuilder& b, const FireRedAedDecoderRuntime& rt, ggml_tensor* tokens, ggml_tensor* positions, const StepShape& s,
                         const ChainLabels& l) {
    const FireRedConfig& c = rt.config;
    const std::uint64_t d = c.d_model;
    // The embedding is scaled before the position row is added, so the position rows stay
    // unscaled. With d_model 1024 the factor is 32.
    ggml_tensor* scaled = b.scale(b.get_rows(rt.weights.tok_emb, tokens, l.embed), std::sqrt(static_cast<float>(d)), l.xscale);
    ggml_tensor* h = b.add(scaled, b.get_rows(rt.weights.pos_enc, positions, l.position), l.add_position);
    // The smallest of the three counts keeps every index below in range. Inside the loop l is the
    // layer index and hides the labels of the same name, which are visible again after it.
    const std::size_t layers = std::min({rt.weights.layers.size(), rt.cross.size(), rt.self_kv->layers.size()});
    for (std::size_t l = 0; l < layers; ++l) {
        // Also filled by position. Both cross_rows and cross.rows() go in because the cross planes
        // can be longer than this request's encoder output: the first is the rows in use, the
        // second the rows allocated.
        const nn::DecoderLayerConfig config{d,      c.n_heads,        c.head_dim,     s.tokens, 1, s.total, s.start, rt.self_positions, rt.cross_rows,
                                            rt.cross.rows(), d, kDecoderNormEps, nn::FfnActivation::Gelu, false, false};
        const nn::DecoderSelfKvStep kv{rt.self_kv->layers[l].key, rt.self_kv->layers[l].value, s.row, s.mask};
        h = nn::seq2seq_decoder_layer(b, h, config, layer_view(rt.weights.layers[l]), kv, {rt.cross[l].key, rt.cross[l].value}).output;
    }
    ggml_tensor* normed = nn::layer_norm(b, h, kDecoderNormEps, rt.weights.out_norm_weight, rt.weights.out_norm_bias,
                                         {"ggml_norm(layer_norm)", l.out_norm, l.out_norm});
    // Only the last position is projected, so a 4-token prompt yields one column of V logits, not
    // four.
    return b.mul_mat(rt.weights.out_proj, nn::last_token_hidden_view(b, normed, d, s.tokens, "last_token_view"), l.output_proj);
}

constexpr nn::PrefixStepLabels kOneOffStep{{"firered_dec_tokens", "tokens_alloc", "tokens_input", "tokens_upload"},
                                          {"firered_dec_positions", "positions_alloc", "positions_input", "positions_upload"},
                                          {"firered_dec_self_mask", "self_mask_alloc", "self_mask_input", "self_mask_upload"},
                                          "firered_dec_self_mask",
                                          {"output_top1", "set_output", "prepare_outputs"}};

// Serves the prompt, of any length, and single tokens when no reusable graph is wanted. The graph
// is shaped for exactly start + n rows, so it fits this step alone.
std::expected<FireRedDecodeStepOutput, DE> one_off_step(FireRedAedDecoderRuntime& rt, std::span<const std::int32_t> ids,
                                                        std::span<const std::int32_t> positions, std::uint64_t start) {
    const std::uint64_t n = ids.size();
    auto read = nn::run_prefix_step(*rt.runner, kOneOffStep, ids, positions, nullptr, rt.device_top1, rt.config.vocab_size,
                                    [&](nn::GraphBuilder& b, const nn::PrefixStepInputs& in) {
                                        return build_chain(b, rt, in.tokens, in.positions, {n, start + n, start, nullptr, in.mask}, kOneOffChain);
                                    });
    if (!read) return std::unexpected(nn::stage_error<DE>(read.error()));
    // Moved forward only after success. A failed step leaves the count as it was, and a retry
    // feeds the same tokens at the same positions.
    rt.decoded_prefix = start + n;
    return FireRedDecodeStepOutput{std::move(read->logits), read->top1};
}

constexpr nn::OneTokenGraphLabels kReuseLabels{
    "reuse_session",
    {"firered_reuse_token", "reuse_token_alloc", "reuse_token_input", {"firered_reuse_token", "reuse_token_upload"}},
    {"firered_reuse_row", "reuse_row_alloc", "reuse_row_input", {"firered_reuse_row", "reuse_row_upload"}},
    {"firered_reuse_position", "reuse_position_alloc", "reuse_position_input", {"firered_reuse_position", "reuse_position_upload"}},
    {"firered_reuse_self_mask", "reuse_self_mask_alloc", "reuse_self_mask_input", {"firered_reuse_self_mask", "reuse_self_mask_upload"}},
    "reuse_output_top1",
    "reuse_set_output",
    "reuse_prepare_outputs"};
// Derived from kReuseLabels, so the names used at upload cannot drift from those used when the
// graph is built.
constexpr nn::OneTokenUploadLabels kReuseUploads = nn::one_token_upload_labels(kReuseLabels, "reuse_self_mask");

// Makes sure rt.reusable holds a graph that fits the present shape. The shape lists what the graph
// depends on, so a new request with another number of cross rows cannot run on the old one.
std::expected<void, DE> keep_reusable_step(FireRedAedDecoderRuntime& rt) {
    const std::uint64_t m = rt.self_positions;
    // The key and value are written at the row input; attention spans every row under the mask.
    const nn::OneTokenStepShape shape{.positions = m, .top1 = rt.device_top1, .cross = rt.cross_rows};
    return nn::keep_one_token_step<DE>(rt.reusable, false, *rt.runner, shape, kReuseLabels, decoder_step_failed,
                                       [&](nn::GraphBuilder& b, const nn::OneTokenStepInputs& in) -> std::expected<ggml_tensor*, DE> {
                                           // The span is the full capacity m and the start is 0,
                                           // since neither may change between steps. The row input
                                           // picks where the new key and value go, and the mask
                                           // hides rows not yet written.
                                           return build_chain(b, rt, in.token, in.position, {1, m, 0, in.row, in.mask}, kReuseChain);
                                       });
}

// One token after `cached` ones.
std::expected<FireRedDecodeStepOutput, DE> reusable_step(FireRedAedDecoderRuntime& rt, std::span<const std::int32_t> id, std::span<const std::int32_t> at,
                                                         std::uint64_t cached) {
    if (auto kept = keep_reusable_step(rt); !kept) return std::unexpected(std::move(kept.error()));
    // Counts the row written in this step as well. With 5 tokens cached the new one goes to
    // position 5 and 6 rows are visible, 0 to 5.
    const std::uint64_t visible[] = {cached + 1};
    auto read = nn::run_one_token_step(*rt.reusable, id, at, visible, rt.config.vocab_size, kReuseUploads);
    if (!read) return std::unexpected(nn::stage_error<DE>(read.error()));
    rt.decoded_prefix = cached + 1;
    return FireRedDecodeStepOutput{std::move(read->logits), read->top1};
}

}  // namespace

std::expected<void, FireRedAedDecoderError> release_firered_decode_graph_residency(FireRedAedDecoderRuntime& runtime) {
    // The graph goes first, because a persistent graph would keep the scheduler from being
    // released below. decoded_prefix is not touched here.
    runtime.reusable.reset();
    if (runtime.runner->step_pool) free_step_buffer(*runtime.runner->step_pool);
    auto released = release_runner_scheduler(*runtime.runner);
    // Refused while another persistent graph holds the scheduler: this request left nothing there.
    if (!released && released.error().kind != GraphErrorKind::SchedulerReplaceWhilePersistent) {
        return std::unexpected(DE::graph_build("release_request_compute_residency", released.error()));
    }
    return {};
}

std::expected<FireRedDecodeStepOutput, FireRedAedDecoderError> decode_step_firered_aed(FireRedAedDecoderRuntime& rt, std::span<const std::uint32_t> prompt,
                                                                                     std::span<const std::uint32_t> generated) {
    // The caller passes the whole history on every call, not just the new token; the cached part
    // is cut off further down.
    std::vector<std::uint32_t> history(prompt.begin(), prompt.end());
    history.insert(history.end(), generated.begin(), generated.end());
    const std::uint64_t count = history.size(), cached = rt.decoded_prefix;
    // Stays at the maximum rather than wrapping to 0, so the comparison below keeps its meaning.
    const std::uint64_t expected = cached == std::numeric_limits<std::uint64_t>::max() ? cached : cached + 1;
    FirstFailure<DE> fed_in;
    fed_in.refuse_if(count == 0, [] { return invalid_decoder_input("decoder token_count must be > 0"); });
    fed_in.refuse_if(count > rt.self_positions, [&] { return invalid_decoder_input(fmt::format("decoder token_count {} exceeds max context {}", count, rt.self_positions)); });
    // With 5 tokens cached only a history of 6 passes; 5 or 7 are refused. With nothing cached any
    // length from 1 to self_positions is taken. The cached tokens themselves are not compared with
    // the new history.
    fed_in.refuse_if(cached > 0 && count != expected, [&] {
        return invalid_decoder_input(fmt::format("incremental decoder prefix mismatch: got {} tokens, expected {} cached + 1", count, cached));
    });
    // Only the tokens not cached yet are fed, at the positions after the cached ones.
    const std::span<const std::uint32_t> fed = fed_in ? std::span(history).subspan(cached) : std::span<const std::uint32_t>();
    std::vector<std::uint64_t> at(fed.size());
    // Positions continue from the cache: a 4-token prompt gets 0 to 3, the next token gets 4.
    std::iota(at.begin(), at.end(), cached);
    const auto ids = decoding::token_rows_i32(fed, rt.config.vocab_size);
    const auto positions = decoding::decoder_positions_i32(at);
    fed_in.refuse_if(!ids, [&] { return invalid_decoder_input(ids.error()); });
    fed_in.refuse_if(!positions, [&] { return invalid_decoder_input(positions.error()); });
    // Must come before ids and positions are dereferenced, as either may hold an error.
    if (!fed_in) return std::move(fed_in).failure();
    // The reusable graph takes exactly one token, which the prefix check guarantees only when
    // something is cached. The first step is therefore always one-off, even for a one-token
    // prompt.
    return (cached > 0 && rt.reuse_decode_graph ? reusable_step : one_off_step)(rt, *ids, *positions, cached);
}

}  // namespace vestral::models::firered_aed
