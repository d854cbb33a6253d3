/*
 * Turns token and position inputs into logits as graph nodes, and declares and fills the inputs of
 * graphs over whole prompts. A forward pass embeds the tokens, runs the layers over the arena's
 * self and cross caches, then norms the result and projects one row per sequence through the head.
 * The node helpers return plain tensors, so a failure on the way is kept in the shared builder and
 * turned into an error by the layer stack. Optional taps pass through all three stages and collect
 * intermediate states.
 */
#include "models/cohere/decoder_layer_step.h"

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "nn/causal_mask_input.h"
#include "nn/norm.h"

namespace vestral::models::cohere {

using namespace ggml_runtime;
using DE = CohereDecoderGraphError;

namespace {

constexpr float kNormEps = 1e-5f;

// T tokens are written at offset O and the cache then spans N positions. A step is either a
// prefill of the whole span from offset 0 or a single token, and max_positions bounds N in both
// cases.
std::expected<void, DE> check_layer_step(const CohereHyperparameters& h, const CohereLayerStep& s, std::uint64_t max_positions) {
    const std::uint64_t d = h.decoder_d_model, H = h.decoder_n_heads, T = s.tokens, N = s.total, O = s.position_offset;
    // Tested before anything else, since d % H below would divide by zero.
    if (H == 0) return std::unexpected(DE::shape_overflowed());
    if (T == 0) return cohere_decoder_invalid("self-KV step token_count must be > 0");
    if (d % H != 0) return cohere_decoder_invalid(fmt::format("self-KV requires hidden size {} divisible by attention heads {}", d, H));
    if (max_positions < N) return cohere_decoder_invalid(fmt::format("self-KV total tokens {} exceed max positions {}", N, max_positions));
    // Row indices and mask must both be set to take this path; with just one of them the step is
    // held to the offset rules further down.
    if (s.row_indices && s.fixed_mask) {
        // A single token passes at any offset, and N need not be O + 1: O = 5 with N = 64 is
        // accepted here but refused on the incremental path.
        if (T == 1) return {};
        if (O > 0) {
            return cohere_decoder_invalid(fmt::format("self-KV fixed-span path requires either one token or whole-prefix prefill at offset 0, got "
                                       "position_offset={} token_count={} total_token_count={}",
                                       O, T, N));
        }
        if (T != N) return cohere_decoder_invalid(fmt::format("self-KV fixed-span prefill mismatch: token_count={} total_token_count={}", T, N));
        return {};
    }
    if (O > 0) {
        // At offset 7 the one accepted step is T = 1 with N = 8; a gap or a second token is
        // refused.
        if (T != 1 || N != O + 1) {
            return cohere_decoder_invalid(fmt::format("self-KV incremental path requires one token at offset {}, got token_count={} total_token_count={}", O, T, N));
        }
        return {};
    }
    if (T != N) return cohere_decoder_invalid(fmt::format("self-KV prefill mismatch: token_count={} total_token_count={}", T, N));
    return {};
}

// A graph failure keeps its stage label and nested error, which poisons_runtime examines later.
// Any other cause is reduced to text as invalid input.
DE stack_error(const nn::DecoderStackError& e) {
    if (const auto* graph = std::get_if<LabelledGraphError>(&e.cause)) return DE::graph_build(graph->label, graph->error);
    return DE::input_invalid(e.to_string());
}

// The norm label is the same for every caller, so the stage is what tells one layer norm from
// another in an error.
ggml_tensor* cohere_layer_norm(nn::GraphBuilder& b, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, const char* stage) {
    return nn::layer_norm(b, x, kNormEps, weight, bias, {"ggml_norm(layer_norm)", stage, stage});
}

// One sequence's last token goes by labels of its own.
constexpr nn::LastTokenLabels kLastToken{"ggml_view_2d(last_token_state)", "ggml_cont(last_token_state)"};
constexpr nn::LastTokenLabels kBatchedLastToken{"ggml_view_2d(batched_last_token_state)", "ggml_cont(batched_last_token_state)"};

// Token rows plus position rows, normed; the taps, when given, get the three states.
ggml_tensor* cohere_decoder_embedding(nn::GraphBuilder& b, const CohereDecoderArena& a, ggml_tensor* tokens, ggml_tensor* positions,
                                      const CohereGraphLabels& labels, CoherePromptTaps* taps) {
    // Both lookups are added element by element, so tokens and positions must have the same
    // length.
    ggml_tensor* token = b.get_rows(a.emb, tokens, labels.token);
    ggml_tensor* position = b.get_rows(a.pos, positions, labels.position);
    ggml_tensor* normed = cohere_layer_norm(b, b.add(token, position, labels.embedding), a.emb_ln_weight, a.emb_ln_bias, labels.embedding_norm);
    if (taps) {
        taps->token_state = token;
        taps->position_state = position;
        // Every later tap starts at the embedding norm, so none stays null. The layer capture and
        // the logits step replace these, but final_state keeps this value when the step's offset
        // is not 0.
        for (ggml_tensor** t : {&taps->emb_ln, &taps->attn_norm, &taps->q_proj, &taps->k_proj, &taps->v_proj, &taps->after_sa, &taps->after_ca,
                                &taps->after_ffn, &taps->final_state}) {
            *t = normed;
        }
    }
    return normed;
}

// Final norm, each sequence's last token, head: logits [V, n_seq].
ggml_tensor* cohere_decoder_logits(nn::GraphBuilder& b, ggml_tensor* x, const CohereDecoderArena& a, std::uint64_t d, const CohereLayerStep& s,
                                   const CohereGraphLabels& labels, CoherePromptTaps* taps) {
    ggml_tensor* normed = cohere_layer_norm(b, x, a.out_ln_weight, a.out_ln_bias, labels.out_norm);
    if (taps && s.position_offset == 0) taps->final_state = normed;
    // Rows are cut down before the head, so the large vocabulary product is computed for one token
    // per sequence and not for all T.
    ggml_tensor* last = nn::last_token_rows(b, normed, d, s.tokens, s.n_seq, s.n_seq == 1 ? kLastToken : kBatchedLastToken);
    ggml_tensor* logits = b.mul_mat(a.head, last, labels.head);
    // With several sequences the bias is repeated to the shape of the logits; one sequence uses it
    // as it is.
    ggml_tensor* bias = s.n_seq > 1 ? b.repeat(a.head_bias, logits, labels.head_bias_repeat) : a.head_bias;
    return b.add(logits, bias, labels.head_bias);
}

}  // namespace

CoherePromptInputs declare_cohere_prompt_inputs(nn::GraphBuilder& b, const CoherePromptInputLabels& l, std::uint64_t T, std::uint64_t S, bool row,
                                                bool mask) {
    // Each input takes its name, creation and mark texts from one label entry, so a failure can be
    // traced to that input.
    auto declare = [&](ggml_type type, std::initializer_list<std::uint64_t> dims, const CoherePromptInputLabel& in) {
        return nn::declare_input(b, type, dims, in.name, in.create, in.mark);
    };
    CoherePromptInputs in{declare(GGML_TYPE_I32, {T * S}, l.token), declare(GGML_TYPE_I32, {T * S}, l.position)};
    // Token and position stay flat at T * S values, while the rows of several sequences need a
    // dimension of their own: T = 3 and S = 2 give 6 ids but rows shaped [3, 1, 2, 1].
    if (row) in.row = S == 1 ? declare(GGML_TYPE_I32, {T}, l.row) : declare(GGML_TYPE_I32, {T, 1, S, 1}, l.row);
    if (mask) in.mask = declare(GGML_TYPE_F16, {T, T, 1}, l.mask);
    return in;
}

void upload_cohere_prompt_inputs(nn::GraphBuilder& b, const CoherePromptInputs& in, const CoherePromptInputLabels& l, std::span<const std::int32_t> ids,
                                 std::uint64_t offset, std::uint64_t S) {
    // The length comes from the ids, so they must number exactly the T the inputs were declared
    // with, and S must match too.
    const std::uint64_t T = ids.size();
    std::vector<std::int32_t> tokens, positions;
    for (std::uint64_t s = 0; s < S; ++s) {
        tokens.insert(tokens.end(), ids.begin(), ids.end());
        // Offset 4 with three ids and two sequences gives 4, 5, 6, 4, 5, 6.
        for (std::uint64_t i = 0; i < T; ++i) positions.push_back(static_cast<std::int32_t>(offset + i));
    }
    b.upload_i32(in.token, tokens, l.token.name, l.token.upload);
    b.upload_i32(in.position, positions, l.position.name, l.position.upload);
    // The positions double as cache rows. An input that was not declared is null and is skipped.
    if (in.row) b.upload_i32(in.row, positions, l.row.name, l.row.upload);
    if (in.mask) nn::upload_causal_mask(b, in.mask, T, l.mask.name, l.mask.name, l.mask.upload);
}

// Call this only on a builder that has failed, because the error is read without testing for one.
std::unexpected<CohereDecoderGraphError> cohere_graph_failure(const nn::GraphBuilder& b) { return cohere_decoder_op_failed(b.status().error()); }

std::expected<ggml_tensor*, CohereDecoderGraphError> run_cohere_decoder_layer_stack(nn::GraphBuilder& b, ggml_tensor* x, const CohereHyperparameters& h,
                                                                                   const CohereDecoderArena& a, const CohereLayerStep& s,
                                                                                   CoherePromptTaps* taps) {
    std::vector<nn::CrossKvPlanes> cross;
    std::vector<nn::DecoderSelfKvStep> self;
    for (const auto& c : a.cross) cross.push_back({c.key, c.value});
    // A failure while building the embedding is reported here, ahead of any complaint about the
    // step.
    if (!b) return cohere_graph_failure(b);
    // Every layer's cache has the plan's positions; the step is refused before any layer node exists.
    for (const auto& kv : a.self) {
        if (auto ok = check_layer_step(h, s, kv.positions); !ok) return std::unexpected(ok.error());
        // All layers share the same row and mask tensors; only the cache planes differ.
        self.push_back({kv.key, kv.value, s.row_indices, s.fixed_mask});
    }
    auto out = nn::run_decoder_layer_stack<CohereDecoderLayerTensors, CoherePromptTaps>(
        x, a.layers, cross, self, s.position_offset, taps,
        [&](std::size_t layer, ggml_tensor* in, const CohereDecoderLayerTensors& w, const nn::CrossKvPlanes& planes,
            const nn::DecoderSelfKvStep& kv, CoherePromptTaps* capture) -> std::expected<ggml_tensor*, nn::DecoderStackError> {
            const CohereCrossKvCache& cc = a.cross[layer];
            const std::uint64_t d = h.decoder_d_model, H = h.decoder_n_heads;
            // The check above has passed for each self cache, so H is not zero and the head size d
            // / H is exact: d = 1024 with H = 8 gives 128.
            const nn::DecoderLayerConfig config{d, H, d / H, s.tokens, s.n_seq, s.total, s.position_offset, a.self[layer].positions, cc.logical_frames,
                                                cc.resident_frames, cc.hidden, kNormEps, nn::FfnActivation::Relu, false, false};
            nn::DecoderLayerOutputs built = nn::seq2seq_decoder_layer(b, in, config, w.layer, kv, planes);
            // Nothing here would fill a mask the layer left pending, so it is refused. The refusal
            // goes into the builder and the callback still returns its output.
            if (built.pending_mask) b.refuse(nn::kDecoderSelfMaskName, "a cohere step of several tokens brings its own causal mask");
            // The assignment replaces the whole struct, so the embedding taps and final_state are
            // carried over by hand.
            if (capture) {
                *capture = {capture->token_state, capture->position_state, in, built.self_attn_norm, built.q, built.k, built.v,
                            built.after_self_attention, built.after_cross_attention, built.output, capture->final_state};
            }
            return built.output;
        });
    return transform_error(std::move(out), stack_error);
}

std::expected<ggml_tensor*, CohereDecoderGraphError> cohere_decoder_forward(nn::GraphBuilder& b, const CohereHyperparameters& h, const CohereDecoderArena& arena,
                                                                           ggml_tensor* tokens, ggml_tensor* positions, const CohereLayerStep& step,
                                                                           const CohereGraphLabels& labels, CoherePromptTaps* taps) {
    ggml_tensor* x = cohere_decoder_embedding(b, arena, tokens, positions, labels, taps);
    // The head is added only if the stack succeeded. A failure in the head nodes is not converted
    // here and has to be read from the builder.
    return transform_value(run_cohere_decoder_layer_stack(b, x, h, arena, step, taps), [&](ggml_tensor* hidden) {
        return cohere_decoder_logits(b, hidden, arena, h.decoder_d_model, step, labels, taps);
    });
}

}  // namespace vestral::models::cohere
