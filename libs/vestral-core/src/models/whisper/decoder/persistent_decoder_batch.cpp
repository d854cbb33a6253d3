// The persistent decoder's kept one-token graphs, of one sequence or of several decoded together,
// and the prompt of several sequences in one graph.
#include <fmt/format.h>

#include <algorithm>
#include <ranges>

#include "decoding/row_scan.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/job_cancel.h"
#include "models/whisper/runtime/graph_op_errors.h"
#include "models/whisper/decoder/persistent_decoder.h"
#include "models/whisper/runtime/trace.h"
#include "nn/logits_output.h"
#include "nn/masks.h"

namespace vestral::models::whisper {

using namespace ggml_runtime;

namespace {

// Computes the logits of every sequence, refuses non-finite ones, and writes the trace line with
// the compute time; `what` names the graph in the error texts.
std::expected<ComputeOutput, WhisperDecoderGraphError> compute_checked_logits(RunnerGraph& g, ggml_tensor* logits, std::uint64_t count,
                                                                              std::string_view what, const DecoderGraphDetail& detail,
                                                                              TraceInstant started) {
    // The clock starts here, after build and upload, and is read only once the finite scan is
    // done, so the traced compute time includes that scan.
    const auto compute_start = std::chrono::steady_clock::now();
    auto values = compute_graph_output(g, logits, count);
    if (!values) return decoder_cause_failure(fmt::format("decoder {} graph compute failed", what), values.error());
    // The scan covers the whole output at once: in a batch, one NaN or infinity in a single
    // sequence refuses the logits of all of them.
    if (!decoding::row_all_finite(values->values)) {
        return decoder_execution_failed(fmt::format("decoder {} logits contain non-finite values", what));
    }
    // Reached only on success, so a failed or refused compute leaves no trace line from here.
    trace_decoder_graph_detail(detail, elapsed_us(compute_start), started);
    return std::move(*values);
}

// The prompts' tokens one sequence after another, each at rows 0..K-1, as the graph's i32 inputs.
struct PrefillInputs {
    // Cache row of each token, in the same order as the ids; filled even when `ids` holds an
    // error.
    std::vector<std::uint64_t> rows;
    std::expected<DecoderIdInputs, WhisperDecoderGraphError> ids;
};
PrefillInputs prefill_inputs(std::span<const std::vector<std::uint32_t>> prompts) {
    std::vector<std::uint32_t> tokens;
    std::vector<std::uint64_t> rows;
    for (const auto& prompt : prompts) {
        tokens.insert(tokens.end(), prompt.begin(), prompt.end());
        // Rows restart at 0 for each prompt: two prompts of three tokens give 0 1 2 0 1 2.
        for (std::uint64_t i = 0; i < prompt.size(); ++i) rows.push_back(i);
    }
    // The ids are built while `rows` still has its contents; the next line moves it out.
    auto ids = decoder_id_inputs(tokens, rows);
    return {std::move(rows), std::move(ids)};
}

}  // namespace

// Checks the whole request before anything is computed, then takes one of two routes: one graph
// over all sequences, or one graph per listed sequence. In the second route a failure part way
// returns the error, although the sequences handled before it already have their new rows.
std::expected<std::vector<float>, WhisperDecoderGraphError> WhisperPersistentDecoder::batched_prefill(
    std::span<const std::vector<std::uint32_t>> prompts, std::span<const std::uint64_t> logit_sequences) {
    const WhisperDecoderDims& d = dims_;
    // Dropped before the checks, so a refused prefill also costs the next batched step a rebuild.
    batched_.reset();
    // K comes from the first prompt alone; the equal-length check below is what makes it hold for
    // the others. With no prompts it is 0 and the count check refuses the call.
    const std::uint64_t S = n_seq_, C = d.max_positions, K = prompts.empty() ? 0 : prompts.front().size();
    // Token checks come first, so a bad token is reported ahead of a wrong prompt count or unequal
    // lengths.
    for (const auto& prompt : prompts) {
        if (auto ok = check_decoder_prefix_tokens(step_limits(), "decoder_batched_prefill_token", prompt, 0); !ok) {
            return std::unexpected(ok.error());
        }
    }
    if (S < 2) return decoder_input_invalid("whisper batched prefill requires at least two sequences");
    if (prompts.size() != S || std::ranges::any_of(prompts, [K](const auto& p) { return p.size() != K; })) {
        return decoder_input_invalid(fmt::format("whisper batched prefill takes one prompt per sequence, all of one length, for {} sequences", S));
    }
    if (K > C) return decoder_input_invalid(fmt::format("whisper batched prefill token_count {} exceeds KV cache size {}", K, C));
    for (std::uint64_t s : logit_sequences) {
        if (s >= S) return decoder_input_invalid(fmt::format("whisper batched prefill sequence {} exceeds n_seq {}", s, S));
    }
    if (logit_sequences.empty() || logit_sequences.size() >= S) return prefill_sequences(prompts, std::nullopt);
    // A few sequences (the newly seated rows of a running batch): each alone, the others untouched.
    std::vector<float> out(d.vocab * S, 0.0f);
    for (std::uint64_t s : logit_sequences) {
        // `prompts` becomes a span of one, so `s` must travel separately to say which sequence's
        // cache the graph writes.
        auto logits = prefill_sequences(prompts.subspan(s, 1), s);
        if (!logits) return logits;
        // Each sequence keeps its own place in the full-size result: with a vocabulary of 10,
        // sequence 2 fills values 20 to 29.
        std::ranges::copy(*logits, out.begin() + static_cast<std::ptrdiff_t>(s * d.vocab));
    }
    return out;
}

// Declares the inputs, builds the stack, allocates, uploads and computes, in that order. `prompts`
// must not be empty and must share one length, which the caller has checked.
std::expected<std::vector<float>, WhisperDecoderGraphError> WhisperPersistentDecoder::prefill_sequences(
    std::span<const std::vector<std::uint32_t>> prompts, std::optional<std::uint64_t> only) {
    const WhisperDecoderDims& d = dims_;
    TracePhases phases;
    // S counts the prompts passed in, not the decoder's sequences: it is 1 when `only` is set, and
    // every input shape and the output size follow from it.
    const std::uint64_t S = prompts.size(), C = d.max_positions, K = prompts.front().size();
    const PrefillInputs in = prefill_inputs(prompts);
    if (!in.ids) return std::unexpected(in.ids.error());

    auto started = start_graph(runner_);
    if (!started) return decoder_execution_failed(started.error());
    DecoderGraphBuild build(*started);
    GraphBuilder& b = build.builder;
    ggml_tensor* token = nn::declare_input(b, GGML_TYPE_I32, {S * K}, "whisper_prefill_token", "ggml_new_tensor_1d(prefill_token)",
                                           "ggml_set_input(prefill_token)");
    ggml_tensor* position = nn::declare_input(b, GGML_TYPE_I32, {S * K}, "whisper_prefill_position", "ggml_new_tensor_1d(prefill_position)",
                                              "ggml_set_input(prefill_position)");
    ggml_tensor* row = nn::declare_input(b, GGML_TYPE_I32, {K, 1, S, 1}, "whisper_prefill_row", "ggml_new_tensor_4d(prefill_row)",
                                         "ggml_set_input(prefill_row)");
    // One mask row of C cache positions for each of the K tokens of each sequence.
    ggml_tensor* mask = nn::declare_input(b, GGML_TYPE_F16, {C, K, 1, S}, "whisper_prefill_self_mask", "ggml_new_tensor_4d(prefill_mask)",
                                          "ggml_set_input(prefill_mask)");
    ggml_tensor* hidden =
        embed_inputs(b, token, position, {"ggml_get_rows(prefill_token)", "ggml_get_rows(prefill_position)", "ggml_add(prefill_embedding)"});
    // The offset is 0 because `row` tells each key and value where to go.
    ggml_tensor* logits = decoder_logits(build, hidden, K, C, 0, row, mask, nullptr, only);
    // The byte count is the f16 mask (2 bytes for each of C * K * S entries) plus three i32 inputs
    // of K * S ids. With C = 448, K = 4 and S = 2 that is 7168 + 96 = 7264.
    DecoderGraphDetail detail{"decoder_batched_prefill", K, 4, 2 * C * K * S + 4 * 3 * K * S, 0, phases.lap_us()};

    // Allocation has to precede the uploads: until then the input tensors have no backend memory
    // to write to.
    nn::allocated_logits_output(b, logits, false, {nullptr, "ggml_set_output(prefill_logits)", "ggml_backend_sched_alloc_graph(prefill_logits)"});
    b.upload_i32(token, in.ids->tokens, "ggml_set_i32_slice(prefill_token)", "ggml_set_i32_slice(prefill_token)");
    b.upload_i32(position, in.ids->positions, "ggml_set_i32_slice(prefill_position)", "ggml_set_i32_slice(prefill_position)");
    // The positions serve again as rows, since a prompt starting at 0 puts each token in the cache
    // row equal to its position.
    b.upload_i32(row, in.ids->positions, "ggml_set_i32_slice(prefill_row)", "ggml_set_i32_slice(prefill_row)");
    // Uses the same rows the keys and values are written to, so mask and cache agree.
    auto mask_bits = nn::build_row_index_kv_attention_mask(C, K, S, in.rows);
    if (!mask_bits) b.fail({"whisper_prefill_self_mask", mask_bits.error()});
    else b.upload_f16(mask, *mask_bits, "whisper_prefill_self_mask", "ggml_set_f16_bits_slice(prefill_mask)");
    // Failures since the graph was started are gathered in the build and surface here; nothing may
    // be computed before this check.
    if (auto ok = build.status(); !ok) return std::unexpected(ok.error());
    detail.upload_us = phases.lap_us();
    auto values = compute_checked_logits(*started, logits, d.vocab * S, "batched prefill", detail, phases.start());
    if (!values) return std::unexpected(values.error());
    return std::move(values->values);
}

// Serves single and batched steps alike; `kept` and the names tell them apart, and the number of
// tokens gives the number of sequences. Callers check the ranges first.
std::expected<ComputeOutput, WhisperDecoderGraphError> WhisperPersistentDecoder::run_token_graph(
    std::optional<nn::OneTokenStep>& kept, const DecoderTokenGraphNames& n, std::span<const std::uint32_t> tokens,
    std::span<const std::uint64_t> positions, std::span<const std::uint64_t> totals, DecoderGraphDetail& detail, TraceInstant started) {
    const std::uint64_t C = dims_.max_positions;
    // The cross store is written in place, so the shape alone tells a kept graph's fit; a pending
    // cancel request would stop the old one.
    const nn::OneTokenStepShape shape{.n_seq = tokens.size(), .positions = C, .nodes = kReusableGraphNodes};
    auto to_error = [](const LabelledGraphError& e) { return whisper_decoder_op_error(e.label, e.error); };
    // Remembered to tell afterwards whether the callback ran, which happens only when a graph is
    // built.
    const std::uint64_t builds = token_graph_builds_;
    auto ready = nn::keep_one_token_step<WhisperDecoderGraphError>(
        kept, cancel_requested(job_cancel_thread_local()), runner_, shape, n.graph, to_error,
        [&](GraphBuilder& b, const nn::OneTokenStepInputs& in) -> std::expected<ggml_tensor*, WhisperDecoderGraphError> {
            // Counted on entry, so a build that fails below counts too.
            ++token_graph_builds_;
            DecoderGraphBuild build(b);
            ggml_tensor* hidden = embed_inputs(build.builder, in.token, in.position, n.embedding);
            // The offset 0 is not the token's real position: that arrives through the row,
            // position and mask inputs, which is why one graph can serve every step.
            ggml_tensor* logits = decoder_logits(build, hidden, 1, C, 0, in.row, in.mask, nullptr);
            if (auto ok = build.status(); !ok) return std::unexpected(ok.error());
            return logits;
        });
    if (!ready) return std::unexpected(std::move(ready.error()));
    // When the kept graph was reused, the build time stays as the caller set it.
    if (token_graph_builds_ != builds) detail.graph_build_us = elapsed_us(started);
    const auto upload_start = std::chrono::steady_clock::now();
    const auto ids = decoder_id_inputs(tokens, positions);
    if (!ids) return std::unexpected(ids.error());
    // `kept` may be dereferenced only after the check of `ready` above.
    if (auto ok = nn::upload_one_token_inputs(*kept, ids->tokens, ids->positions, totals, n.uploads); !ok) return std::unexpected(to_error(ok.error().error));
    detail.upload_us = elapsed_us(upload_start);
    return compute_checked_logits(kept->session.graph(), kept->logits, dims_.vocab * tokens.size(), n.what, detail, started);
}

// Validates the three parallel spans, then runs the step on the kept batched graph. Nothing is
// uploaded or computed unless every sequence passes every check.
std::expected<std::vector<float>, WhisperDecoderGraphError> WhisperPersistentDecoder::batched_step(
    std::span<const std::uint32_t> tokens, std::span<const std::uint64_t> positions, std::span<const std::uint64_t> totals) {
    const WhisperDecoderDims& d = dims_;
    // Taken before the checks, so the step's traced start includes them.
    const auto step_start = std::chrono::steady_clock::now();
    const std::uint64_t n = tokens.size(), S = n_seq_, C = d.max_positions;
    if (n <= 1) return decoder_input_invalid("whisper batched reusable decode graph requires at least two sequences");
    if (positions.size() != n || totals.size() != n) {
        return decoder_input_invalid(fmt::format("whisper batched decode shape mismatch: tokens={} positions={} totals={}", n,
                                                 positions.size(), totals.size()));
    }
    if (n != S) return decoder_input_invalid(fmt::format("whisper batched self-KV cache n_seq mismatch: cache={} batch={}", S, n));
    // Each check covers every sequence before the next one runs.
    if (std::ranges::any_of(positions, [C](std::uint64_t p) { return p >= C; })) {
        return decoder_input_invalid(fmt::format("whisper batched positions must be < {}", C));
    }
    // A total is a count of visible rows, not an index, so C itself is allowed and 0 is not.
    if (std::ranges::any_of(totals, [C](std::uint64_t t) { return t == 0 || t > C; })) {
        return decoder_input_invalid(fmt::format("whisper batched total token count must be in 1..={}", C));
    }
    // A token must see its own row: at position 5 its total has to be at least 6.
    if (std::ranges::any_of(std::views::iota(std::uint64_t{0}, n), [&](std::uint64_t s) { return positions[s] >= totals[s]; })) {
        return decoder_input_invalid("whisper batched positions must be visible in the fixed KV mask");
    }
    // An id picks a row of the token embedding table, so one at or past the vocabulary size has no
    // row.
    if (std::ranges::any_of(tokens, [&](std::uint32_t t) { return t >= d.vocab; })) {
        return decoder_input_invalid("whisper batched token ids contain out-of-vocabulary token");
    }
    // Per sequence, 12 bytes for token, position and row as i32, plus 2 bytes for each of the C
    // mask entries. Four sequences with C = 448 give 48 + 3584 = 3632.
    DecoderGraphDetail detail{"decoder_reuse_batch", n, 4, 12 * n + 2 * C * n};
    auto values = run_token_graph(batched_, whisper_token_graph_names(true), tokens, positions, totals, detail, step_start);
    if (!values) return std::unexpected(values.error());
    return std::move(values->values);
}

}  // namespace vestral::models::whisper
