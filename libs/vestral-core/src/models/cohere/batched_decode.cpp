/*
 * Runs the decoder for several slots at once in two stages that share one CohereDecoderRuntime.
 * The prefill builds a graph for the whole prompt, runs it, and on success records the prompt's
 * length as the cached token count. The decode step then takes one token, position and total per
 * slot and hands them to the reusable graph. Both stages check their input before they build a
 * graph or change the runtime, so refused input leaves the runtime as it was.
 */
#include "models/cohere/batched_decode.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/expected_chain.h"
#include "ggml_runtime/graph_compute.h"
#include "models/cohere/decode_step.h"
#include "models/cohere/decoder_layer_step.h"
#include "models/cohere/tokenizer.h"
#include "nn/graph_run.h"

namespace vestral::models::cohere {

using namespace ggml_runtime;
using DE = CohereDecoderGraphError;

namespace {

// The first value too large for i32, hence the >= in the comparisons: 2147483647 passes and
// 2147483648 is refused.
constexpr std::uint64_t kBatchI32Limit = std::uint64_t{1} << 31;

// Each row serves one prompt input: the tensor's name, then the labels for creating it, marking it
// as an input and uploading its data.
constexpr CoherePromptInputLabels kPrefillInputs{
    {"cohere_prefill_token", "ggml_new_tensor_1d(prefill_token)", "ggml_set_input(prefill_token)", "ggml_set_i32_slice(prefill_token)"},
    {"cohere_prefill_position", "ggml_new_tensor_1d(prefill_position)", "ggml_set_input(prefill_position)", "ggml_set_i32_slice(prefill_position)"},
    {"cohere_prefill_row", "ggml_new_tensor_4d(prefill_row)", "ggml_set_input(prefill_row)", "ggml_set_i32_slice(prefill_row)"},
    {"cohere_prefill_self_mask", "ggml_new_tensor_3d(prefill_mask)", "ggml_set_input(prefill_mask)", "ggml_set_f16_bits_slice(prefill_mask)"},
};

std::expected<std::vector<float>, DE> batch_logits(RunnerGraph& g, ggml_tensor* logits, std::uint64_t count, CohereDecoderRuntime& rt) {
    return transform_value(transform_error(compute_graph_output(g, logits, count), [](const auto& e) { return DE::execution_failed(e); }), [&](auto out) {
        // The evidence must be taken before the next line moves the values out of `out`. When the
        // computation fails this function is not called, and the runtime keeps its earlier
        // evidence.
        rt.last_step_evidence = evidence_of(out);
        return std::move(out.values);
    });
}

// The prompt's ids as i32, or the first refusal of a batched prefill of it.
std::expected<std::vector<std::int32_t>, DE> prefill_ids(const CohereDecoderRuntime& rt, std::span<const std::uint32_t> prompt) {
    const std::uint64_t S = rt.n_seq, T = prompt.size(), M = rt.plan.self.logical;
    if (S == 1) return cohere_decoder_invalid("batched cohere prefill requires n_seq > 1");
    if (T == 0) return cohere_decoder_invalid("batched cohere prefill token_count must be > 0");
    if (T > M) return cohere_decoder_invalid(fmt::format("batched cohere prefill token_count {} exceeds max context {}", T, M));
    std::uint64_t count = 0, logits_count = 0;
    // Only the overflow matters here and the products are thrown away. The prefill later
    // multiplies the slot count by the vocabulary size without a test of its own and relies on
    // this one.
    if (__builtin_mul_overflow(T, S, &count) || __builtin_mul_overflow(S, rt.hparams.vocab_size, &logits_count)) {
        return std::unexpected(DE::shape_overflowed());
    }
    auto ids = cohere_token_rows_i32(prompt, rt.hparams.vocab_size);
    if (!ids) return std::unexpected(ids.error());
    // The last of T tokens sits at position T - 1. The subtraction cannot wrap, since T == 0 was
    // refused above.
    if (T - 1 >= kBatchI32Limit) return cohere_decoder_invalid(fmt::format("decoder position {} does not fit i32", T - 1));
    return ids;
}

}  // namespace

std::expected<std::vector<float>, DE> run_cohere_batched_prefill(CohereDecoderRuntime& rt, std::span<const std::uint32_t> prompt) {
    const std::uint64_t S = rt.n_seq, T = prompt.size();
    auto ids = prefill_ids(rt, prompt);
    if (!ids) return std::unexpected(ids.error());
    // Dropped only once the prompt is accepted. A failure after this point does not bring the old
    // graph back; the decode step calls for a build before each run.
    rt.reusable.reset();
    auto started = start_graph(*rt.runner);
    if (!started) return std::unexpected(DE::execution_failed(started.error()));
    RunnerGraph& g = *started;
    nn::GraphBuilder b(g);
    const CoherePromptInputs in = declare_cohere_prompt_inputs(b, kPrefillInputs, T, S, true, true);

    const CohereLayerStep step{T, T, 0, S, in.row, in.mask};
    auto logits = cohere_decoder_forward(b, rt.hparams, rt.arena, in.token, in.position, step, kCoherePrefillLabels, nullptr);
    if (!logits) return std::unexpected(logits.error());
    // Allocated before the uploads, so an allocation failure is not reported as a failed upload.
    const OutputRequest outputs[] = {{*logits, S * rt.hparams.vocab_size}};
    nn::place_outputs(b, outputs, {"ggml_set_output(prefill_logits)", nullptr, "ggml_prepare_outputs(prefill_logits)"}, {}, true);
    // Every slot writes rows 0 .. T-1 of its own planes.
    upload_cohere_prompt_inputs(b, in, kPrefillInputs, *ids, 0, S);
    // Declaring the inputs, placing the outputs and uploading give no result that is checked on
    // the spot, so the builder is asked once here, before anything is computed.
    if (!b) return cohere_graph_failure(b);
    auto out = batch_logits(g, *logits, outputs[0].element_count, rt);
    // Set only after a successful run; a failed one leaves the previous count in place.
    if (out) rt.cached_self_tokens = T;
    return out;
}

std::expected<std::vector<float>, DE> run_cohere_batched_decode_step(CohereDecoderRuntime& rt, std::span<const std::uint32_t> tokens,
                                                                     std::span<const std::uint64_t> positions, std::span<const std::uint64_t> totals) {
    if (!rt.reusable_enabled) return cohere_decoder_invalid("cohere batched decode requires ReusableGraph evidence");
    const std::uint64_t S = rt.n_seq, M = rt.plan.self.logical;
    if (S == 1) return cohere_decoder_invalid("batched cohere decode step requires n_seq > 1");
    // The three spans run in parallel, entry i belonging to slot i, so each must have exactly one
    // entry per slot.
    if (tokens.size() != S || positions.size() != S || totals.size() != S) {
        return cohere_decoder_invalid(fmt::format("batched cohere decode inputs must have n_seq={} entries", S));
    }
    // A position is a row index counted from 0 while a total is a number of rows, so their limits
    // differ by one. With M = 1024, positions 0 to 1023 and totals 1 to 1024 are accepted.
    if (std::ranges::any_of(positions, [M](std::uint64_t p) { return p >= M; })) {
        return cohere_decoder_invalid(fmt::format("batched cohere decoder position exceeds max context {}", M));
    }
    if (std::ranges::any_of(totals, [M](std::uint64_t n) { return n == 0 || n > M; })) {
        return cohere_decoder_invalid(fmt::format("batched cohere total token count must be in 1..={}", M));
    }
    auto ids = cohere_token_rows_i32(tokens, rt.hparams.vocab_size);
    if (!ids) return std::unexpected(ids.error());
    std::vector<std::int32_t> rows;
    for (std::uint64_t p : positions) {
        if (p >= kBatchI32Limit) return cohere_decoder_invalid(fmt::format("decoder position {} does not fit i32", p));
        rows.push_back(static_cast<std::int32_t>(p));
    }
    // Comes after all checks, so a refused step does not cause a graph to be built.
    if (auto ok = build_cohere_reusable_decode_graph(rt, false); !ok) return std::unexpected(ok.error());
    return run_cohere_reusable_batch(rt, *ids, rows, totals);
}

}  // namespace vestral::models::cohere
