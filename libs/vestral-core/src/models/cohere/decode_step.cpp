/*
 * Runs decoder steps on the self-attention cache and reads back logits or a device-chosen token. A
 * single-sequence step first compares its prefix with the count of cached tokens: an empty cache
 * means the whole prefix is fed through a graph made for this call, otherwise the newest token
 * alone goes through the persistent one-token graph if that is enabled, or through a fresh graph
 * if not. The count advances only after a successful read, so the next call must bring exactly one
 * more token. Batches of sequences share the persistent graph, but their caller builds it first
 * and passes the cache rows itself.
 */
#include "models/cohere/decode_step.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/expected_chain.h"
#include "execution/request_inputs.h"
#include "ggml_runtime/device_top1.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/job_cancel.h"
#include "models/cohere/decoder_layer_step.h"
#include "models/cohere/switches.h"
#include "models/cohere/tokenizer.h"

namespace vestral::models::cohere {

using namespace ggml_runtime;
using DE = CohereDecoderGraphError;

namespace {

// First value past the i32 range: positions are uploaded as i32, so 2147483647 is the last that
// fits.
constexpr std::uint64_t kI32Limit = std::uint64_t{1} << 31;

// Layer 0 stands for all layers, since the arena is built with one cross frame count for every
// layer. Without layers the count is 0.
std::uint64_t first_cross_frames(const CohereDecoderRuntime& rt) { return rt.arena.cross.empty() ? 0 : rt.arena.cross[0].logical_frames; }

// Reads one token when `top1` is given and a full row of logits otherwise. The evidence in the
// runtime is replaced only when the read succeeds.
std::expected<CohereDecodeStepOutput, DE> read_output(CohereDecoderRuntime& rt, RunnerGraph& g, ggml_tensor* logits, ggml_tensor* top1) {
    auto read = read_device_top1_token(g, top1 ? top1 : logits, top1 != nullptr, rt.hparams.vocab_size);
    return transform_value(transform_error(std::move(read), [](const auto& e) { return DE::execution_failed(e); }), [&](auto read) {
        rt.last_step_evidence = read.evidence;
        return CohereDecodeStepOutput{std::move(read.logits), read.top1};
    });
}

// Prints only with the debug switch present. In top-1 mode `logits` is empty, and the early return
// also keeps `logits[top]` from reading past the end.
void print_step_line(std::uint64_t T, std::uint64_t O, std::uint64_t N, std::span<const float> logits, std::span<const std::uint32_t> fed) {
    if (!cohere_switch_present(kCohereDebugTokens) || logits.empty()) return;
    std::size_t top = 0;
    for (std::size_t i = 1; i < logits.size(); ++i) {
        // The strict comparison keeps the lowest token id among equal logits.
        if (logits[i] > logits[top]) top = i;
    }
    std::fputs(fmt::format("vestral cohere step logits: token_count={} position_offset={} total_token_count={} top_token={} top_logit={:.4f} "
                           "input_tokens=[{}]\n",
                           T, O, N, top, logits[top], fmt::join(fed, ", "))
                   .c_str(),
               stderr);
}

// At most the first five values of each tap are shown. The limit of 11 keeps the index within the
// taps that have a name.
void print_taps(const CoherePromptTapValues& taps) {
    for (std::size_t i = 0; i < taps.size() && i < 11; ++i) {
        const auto& v = taps[i];
        std::string head;
        for (std::size_t k = 0; k < v.size() && k < 5; ++k) head += fmt::format("{}{:.4f}", k ? ", " : "", v[k]);
        std::fputs(fmt::format("vestral cohere step 0 (prompt) {}: [{}]\n", kCoherePromptTapNames[i], head).c_str(), stderr);
    }
}

// The logits and the taps of `tokens` tokens after them, printed when `print`, kept when `keep` is given.
std::expected<CohereDecodeStepOutput, DE> read_taps(CohereDecoderRuntime& rt, RunnerGraph& g, ggml_tensor* logits, const CoherePromptTaps& taps,
                                                    std::uint64_t tokens, bool print, CoherePromptTapValues* keep) {
    // The logits are requested first and the taps after them in their own order. The split of
    // `computed->values` below relies on this: index 0 is the logits, 1 onwards are the taps.
    std::vector<OutputRequest> requests{{logits, rt.hparams.vocab_size}};
    for (ggml_tensor* t : taps.all()) requests.push_back({t, rt.hparams.decoder_d_model * tokens});
    auto computed = compute_graph_outputs_f32(g, requests);
    if (!computed) return std::unexpected(DE::execution_failed(computed.error()));
    rt.last_step_evidence = evidence_of(*computed);
    // Moves the taps out and leaves element 0 intact, because the logits are moved from it in the
    // return.
    CoherePromptTapValues values(std::make_move_iterator(computed->values.begin() + 1), std::make_move_iterator(computed->values.end()));
    if (print) print_taps(values);
    if (keep) *keep = std::move(values);
    return CohereDecodeStepOutput{std::move(computed->values[0]), std::nullopt};
}

constexpr CoherePromptInputLabels kPromptInputs{
    {"cohere_decoder_tokens", "ggml_new_tensor_1d(tokens)", "ggml_set_input(tokens)", "cohere_decoder_tokens"},
    {"cohere_decoder_positions", "ggml_new_tensor_1d(positions)", "ggml_set_input(positions)", "cohere_decoder_positions"},
    {"cohere_decoder_self_kv_row", "ggml_new_tensor_1d(self_kv_row)", "ggml_set_input(self_kv_row)", "cohere_decoder_self_kv_row"},
    {"cohere_decoder_self_mask", "ggml_new_tensor_3d(self_mask)", "ggml_set_input(self_mask)", "cohere_decoder_self_mask"},
};

// One sequence's inputs are created 1-d and the mask 3-d; several sequences' 4-d.
constexpr nn::OneTokenGraphLabels reuse_labels(bool batched) {
    // Only the wording depends on `batched`: the row and mask labels name the creation call that
    // matches the tensor's rank, so an error names the operation that was really used.
    return {"cohere_reuse_session",
            {"cohere_reuse_token", "ggml_new_tensor_1d(reuse_token)", "ggml_set_input(reuse_token)", {"cohere_reuse_token", "ggml_set_i32_slice(reuse_token)"}},
            {"cohere_reuse_row", batched ? "ggml_new_tensor_4d(reuse_row)" : "ggml_new_tensor_1d(reuse_row)", "ggml_set_input(reuse_row)",
             {"cohere_reuse_row", "ggml_set_i32_slice(reuse_row)"}},
            {"cohere_reuse_position", "ggml_new_tensor_1d(reuse_position)", "ggml_set_input(reuse_position)",
             {"cohere_reuse_position", "ggml_set_i32_slice(reuse_position)"}},
            {"cohere_reuse_self_mask", batched ? "ggml_new_tensor_4d(reuse_mask)" : "ggml_new_tensor_3d(reuse_mask)", "ggml_set_input(reuse_mask)",
             {"cohere_reuse_self_mask", "ggml_set_f16_bits_slice(reuse_mask)"}},
            "ggml_argmax(reuse_top1)",
            "ggml_set_output(reuse_logits)",
            "ggml_prepare_outputs(reuse_logits)"};
}
constexpr nn::OneTokenGraphLabels kReuseLabels = reuse_labels(false), kReuseBatchLabels = reuse_labels(true);
constexpr nn::OneTokenUploadLabels kReuseUploads = nn::one_token_upload_labels(kReuseLabels, "ggml_set_f16_bits_slice(reuse_mask)");
constexpr nn::OneTokenUploadLabels kReuseBatchUploads{{"cohere_reuse_batch_token", "ggml_set_i32_slice(reuse_batch_token)"},
                                                      {"cohere_reuse_batch_row", "ggml_set_i32_slice(reuse_batch_row)"},
                                                      {"cohere_reuse_batch_position", "ggml_set_i32_slice(reuse_batch_position)"},
                                                      {"cohere_reuse_batch_self_mask", "ggml_set_f16_bits_slice(reuse_batch_mask)"},
                                                      "cohere_reuse_batch_self_mask"};

// Needs `rt.reusable` to be built already, as it is dereferenced without a test. `tokens`, `rows`
// and `visible` describe the sequences in the same order.
std::expected<DeviceTop1Readback, DE> read_reusable(CohereDecoderRuntime& rt, std::span<const std::int32_t> tokens, std::span<const std::int32_t> rows,
                                                    std::span<const std::uint64_t> visible, const nn::OneTokenUploadLabels& labels) {
    auto read = nn::run_one_token_step(*rt.reusable, tokens, rows, visible, rt.hparams.vocab_size, labels);
    if (!read) {
        const nn::OneTokenStepFailure& f = read.error();
        // A failure while computing is reported as an execution failure; any other kind keeps the
        // label of the graph operation it came from.
        return f.kind == nn::OneTokenStepFailure::Kind::Compute ? std::unexpected(DE::execution_failed(f.error.error)) : cohere_decoder_op_failed(f.error);
    }
    rt.last_step_evidence = read->evidence;
    return std::move(*read);
}

// Feeds the token at position `O`, which is also the cache row it is written to. The graph is
// built or reused only after the inputs have been checked, so a refused step does not touch it.
std::expected<CohereDecodeStepOutput, DE> reusable_step(CohereDecoderRuntime& rt, std::uint32_t token, std::uint64_t O, bool top1) {
    const std::uint64_t M = rt.plan.self.logical;
    if (O >= M) return cohere_decoder_invalid(fmt::format("decoder position {} exceeds max context {}", O, M));
    auto id = cohere_token_rows_i32({&token, 1}, rt.hparams.vocab_size);
    if (!id) return std::unexpected(id.error());
    // The context bound above does not imply this one, since `M` is a 64-bit count; the cast to
    // i32 below depends on it.
    if (O >= kI32Limit) return cohere_decoder_invalid(fmt::format("decoder position {} does not fit i32", O));
    if (auto ok = build_cohere_reusable_decode_graph(rt, top1); !ok) return std::unexpected(ok.error());
    const std::int32_t at = static_cast<std::int32_t>(O);
    // The token sees the `O` cached rows and its own: at position 10 that is 11 rows, 0 to 10. The
    // remaining rows up to `M` stay masked.
    const std::uint64_t visible[] = {O + 1};
    auto out = read_reusable(rt, *id, {&at, 1}, visible, kReuseUploads);
    if (!out) return std::unexpected(out.error());
    // Reached only after a successful read, so a failed step leaves the count where it was.
    rt.cached_self_tokens = O + 1;
    return CohereDecodeStepOutput{std::move(out->logits), out->top1};
}

// A prefix of one sequence, within the context and, for an incremental step, one token past the cache.
std::expected<void, DE> check_prefix(const CohereDecoderRuntime& rt, std::uint64_t count, bool incremental) {
    const std::uint64_t M = rt.plan.self.logical, C = rt.cached_self_tokens;
    if (rt.n_seq != 1) return cohere_decoder_invalid("single cohere decode step requires n_seq=1");
    if (count == 0) return cohere_decoder_invalid("decoder token_count must be > 0");
    if (count > M) return cohere_decoder_invalid(fmt::format("decoder token_count {} exceeds max context {}", count, M));
    // With 10 tokens cached only a prefix of 11 is accepted. Just the lengths are compared; that
    // the first 10 are the tokens already cached is up to the caller.
    if (incremental && count != C + 1) {
        return cohere_decoder_invalid(fmt::format("incremental decoder prefix mismatch: got {} tokens, expected {} cached + 1", count, C));
    }
    return {};
}

// The fed tokens as rows of the token table, at positions from `O` on that must fit i32 too.
std::expected<std::vector<std::int32_t>, DE> step_ids(const CohereDecoderRuntime& rt, std::span<const std::uint32_t> fed, std::uint64_t O) {
    // The ids are converted before the position test, so a token failure is reported ahead of a
    // position failure.
    auto ids = cohere_token_rows_i32(fed, rt.hparams.vocab_size);
    // The first position past the i32 range is the one named.
    if (ids && O + fed.size() > kI32Limit) return cohere_decoder_invalid(fmt::format("position index {} does not fit i32", std::max(O, kI32Limit)));
    return ids;
}

}  // namespace

// Must succeed before a batch is run. Everything that decides whether a built graph can be kept is
// gathered here, and the lambda describes the decoder for the case that a new one is needed.
std::expected<void, CohereDecoderGraphError> build_cohere_reusable_decode_graph(CohereDecoderRuntime& rt, bool top1) {
    if (top1 && rt.n_seq != 1) return cohere_decoder_invalid("cohere device top-1 requires n_seq=1");
    const std::uint64_t M = rt.plan.self.logical, S = rt.n_seq;
    const nn::OneTokenStepShape shape{.n_seq = S, .positions = M, .top1 = top1, .cross = first_cross_frames(rt)};
    const bool cancelling = cancel_requested(execution::current_request_inputs().cancel_token);
    auto to_error = [](const LabelledGraphError& e) { return DE::graph_build(e.label, e.error); };
    return nn::keep_one_token_step<DE>(rt.reusable, cancelling, *rt.runner, shape, S == 1 ? kReuseLabels : kReuseBatchLabels, to_error,
                                       [&](nn::GraphBuilder& b, const nn::OneTokenStepInputs& in) {
                                           // The persistent graph always spans all `M` cache rows
                                           // with offset 0, so its shape does not change from step
                                           // to step. Where the token is written and what it sees
                                           // come from the row and mask inputs instead.
                                           const CohereLayerStep layer{1, M, 0, S, in.row, in.mask};
                                           return cohere_decoder_forward(b, rt.hparams, rt.arena, in.token, in.position, layer, kCohereReuseLabels, nullptr);
                                       });
}

// Neither builds the graph nor changes `cached_self_tokens`; the caller keeps track of each
// sequence's rows.
std::expected<std::vector<float>, DE> run_cohere_reusable_batch(CohereDecoderRuntime& rt, std::span<const std::int32_t> tokens, std::span<const std::int32_t> rows,
                                                                std::span<const std::uint64_t> visible) {
    return transform_value(read_reusable(rt, tokens, rows, visible, kReuseBatchUploads), [](DeviceTop1Readback read) { return std::move(read.logits); });
}

// Chooses between the persistent graph and a graph made for this call, then records how many
// tokens are cached. `prefix` is the full token sequence so far, even when only its last token is
// going to be fed.
std::expected<CohereDecodeStepOutput, CohereDecoderGraphError> run_cohere_decode_step(CohereDecoderRuntime& rt,
                                                                                     std::span<const std::uint32_t> prefix, bool top1,
                                                                                     CoherePromptTapValues* tap_values) {
    const std::uint64_t count = prefix.size(), C = rt.cached_self_tokens;
    // An incremental step feeds only the newest token; without the cache every step is the whole prefix.
    const bool uncached = cohere_switch_present(kCohereDisableIncrementalSelfKv), incremental = !uncached && C > 0;
    if (auto ok = check_prefix(rt, count, incremental); !ok) return std::unexpected(ok.error());
    // `O` is the first position fed, `T` the tokens fed and `N` the tokens visible afterwards. A
    // first call with 10 tokens gives 0, 10, 10; the next, with 11, gives 10, 1, 11.
    const std::uint64_t O = incremental ? C : 0, T = count - O, N = count;
    // A one-token prompt has `O` at 0 and so takes the general path below, which is also the only
    // one that can deliver taps.
    if (T == 1 && O > 0 && rt.reusable_enabled) return reusable_step(rt, prefix.back(), O, top1);

    const bool debug = cohere_switch_present(kCohereDebugTokens) && O == 0;
    const auto fed = prefix.subspan(O);
    auto ids = step_ids(rt, fed, O);
    if (!ids) return std::unexpected(ids.error());

    auto started = start_graph(*rt.runner);
    if (!started) return std::unexpected(DE::execution_failed(started.error()));
    RunnerGraph& g = *started;
    nn::GraphBuilder b(g);
    // A one-token step writes its row through the row index; no mask, nothing hidden.
    const CoherePromptInputs in = declare_cohere_prompt_inputs(b, kPromptInputs, T, 1, T == 1, T > 1);
    // Only a step from position 0 has layer 0's states of its tokens to tap.
    const bool want_taps = (debug || tap_values) && O == 0;
    CoherePromptTaps taps;
    // Unlike the persistent graph, this one is sized to the step: it covers `N` rows and starts at
    // offset `O`.
    const CohereLayerStep step{T, N, O, 1, in.row, in.mask};
    auto logits = cohere_decoder_forward(b, rt.hparams, rt.arena, in.token, in.position, step, kCoherePromptLabels, want_taps ? &taps : nullptr);
    if (!logits) return std::unexpected(logits.error());
    // In top-1 mode the choice is made on the device and its result is marked as the output in
    // place of the logits.
    ggml_tensor* top = top1 ? b.argmax_first(*logits, "ggml_argmax(top1)") : nullptr;
    b.set_output(top ? top : *logits, "ggml_set_output(logits)");
    if (want_taps) {
        for (ggml_tensor* t : taps.all()) b.set_output(t, "ggml_set_output(debug_tap)");
    }
    upload_cohere_prompt_inputs(b, in, kPromptInputs, *ids, O, 1);
    // The builder holds on to a failure from declaring, marking or uploading, so one test here
    // covers those steps before anything is computed.
    if (!b) return cohere_graph_failure(b);
    // Refused only once the inputs are converted and the graph is built and fed.
    if (debug && top1) return cohere_decoder_invalid("cohere debug-token output requires full logits");
    // Taps are separate outputs and have to be read in the same computation as the logits, hence
    // the different reader.
    auto result = want_taps ? read_taps(rt, g, *logits, taps, T, debug, tap_values) : read_output(rt, g, *logits, top);
    if (!result) return result;
    print_step_line(T, O, N, result->logits, fed);
    // Without the incremental cache the count stays 0, so the next call again feeds its whole
    // prefix from position 0.
    rt.cached_self_tokens = uncached ? 0 : count;
    return result;
}

}  // namespace vestral::models::cohere
