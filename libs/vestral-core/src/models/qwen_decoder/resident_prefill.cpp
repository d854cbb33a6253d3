/*
 * Fills the resident planes of a single-sequence decode graph from a prompt, given either as token
 * ids with audio rows or as hidden rows. The two prompt entry points check the whole prompt, then
 * share a loop that cuts it into chunks and runs them in position order. Each chunk is checked
 * again, makes sure a fitting reuse graph is installed, runs one decoder pass into that graph's
 * planes and settles the graph for later steps. The graph in the runtime is the state the chunks
 * share, so the planes filled by one chunk are the history of the next.
 */
#include "models/qwen_decoder/resident_prefill.h"

#include <algorithm>

#include "common/expected_chain.h"
#include "ggml_runtime/graph_refusal.h"
#include "ggml_runtime/runner_memory.h"
#include "models/qwen_decoder/device_prompt.h"
#include "models/qwen_decoder/layer_spec.h"
#include "models/qwen_decoder/pass_graph.h"

namespace vestral::models::qwen_decoder {

using namespace ggml_runtime;

namespace {

// The chunk's own refusals, in order, before any graph work; `end` gets the position past it.
void refuse_unfit_chunk(GraphRun& run, const QwenDecoderRuntime& rt, const ResidentPrefillInput& input, std::uint64_t count, std::uint64_t history_len,
                        std::uint64_t span, std::uint64_t& end) {
    const std::uint64_t d = rt.geometry.d_model;
    std::uint64_t values = 0;
    refuse_unsupported_if(run, count == 0, "whole-decoder resident prefill token count must be positive");
    // With 256 positions already held and 88 more to write, end becomes 344, and the span must be
    // at least that.
    refuse_unsupported_if(run, __builtin_add_overflow(history_len, count, &end), "whole-decoder resident prefill position span overflow");
    refuse_unsupported_if(run, span < end, "whole-decoder resident prefill max-position span is too small");
    refuse_unsupported_if(run, __builtin_mul_overflow(d, count, &values), "whole-decoder resident prefill hidden width overflow");
    if (input.tokens) {
        refuse_unsupported_if(run, input.token_ids.size() != count, "whole-decoder token prefill requires one token-id row per token");
        refuse_unsupported_if(run, input.audio_rows.size() % d != 0, "whole-decoder token prefill audio row width mismatch");
        // Positions are relative to the chunk here, so they are held against count and not against
        // the prompt's length.
        refuse_unsupported_if(run, !audio_positions_valid(input.audio_positions, input.audio_rows.size() / d, count),
                              "whole-decoder token prefill audio positions are invalid");
        refuse_unsupported_if(run, rt.device_token_embedding == nullptr, "whole-decoder token prefill requires a device token embedding");
        // Ids index the rows of the device embedding, so the largest one accepted is
        // device_token_rows - 1.
        refuse_unsupported_if(run, std::ranges::any_of(input.token_ids, [&](std::uint32_t id) { return id >= rt.device_token_rows; }),
                              "whole-decoder token prefill token id exceeds vocabulary");
    } else {
        refuse_unsupported_if(run, input.hidden.size() != values, "whole-decoder resident prefill hidden width mismatch");
    }
}

// The decode graph after a chunk wrote its planes: poisoned when the chunk failed, or given back
// its allocation when the chunk's graph took the shared scheduler, so a failure shows here and not
// in the next step.
std::expected<WholeDecoderStepOutput, GgmlCpuGraphError> settle_decode_graph(RunnerGraph& decode,
                                                                             std::expected<WholeDecoderStepOutput, GgmlCpuGraphError>&& out) {
    if (!out) {
        nn::poison_graph_session(decode);
    } else if (decode.scheduler && decode.prepared != nullptr && decode.scheduler->allocation_owner != decode.graph_sequence) {
        // Another graph owns the scheduler's allocation, so the decode graph is allocated again
        // before the output is handed over. If that fails, its error replaces the chunk's good
        // result.
        return and_then(allocate_graph_with_scheduler(decode, decode.prepared), [&] { return std::move(out); });
    }
    return std::move(out);
}

// Chunks of at most 256 positions from 0; `chunk_input` gives each chunk's input.
std::expected<std::optional<std::vector<float>>, GgmlCpuGraphError> run_chunks(
    QwenDecoderRuntime& rt, std::uint64_t count, std::uint64_t span, float rope_base, const std::function<bool()>& canceled,
    const std::function<std::expected<ResidentPrefillInput, GgmlCpuGraphError>(std::uint64_t start, std::uint64_t end)>& chunk_input) {
    GraphRun run;
    std::vector<float> last;
    // A count of 600 gives the chunks 0 to 256, 256 to 512 and 512 to 600, ends excluded.
    for (std::uint64_t start = 0; run && start < count; start += kQwenPrefillChunkRows) {
        // Cancellation is looked at before each chunk, so a cancel that arrives during the last
        // chunk is not seen by this loop.
        run.refuse_if(canceled && canceled(), [] { return graph_error::simple(GraphErrorKind::ComputeCanceled); });
        const std::uint64_t end = std::min(count, start + kQwenPrefillChunkRows);
        const auto input = run.value([&] { return chunk_input(start, end); });
        if (input) {
            // The chunk's start doubles as its history length, since the earlier chunks filled
            // exactly the positions before it. Only the chunk that ends at count asks for the
            // final hidden row, and as last is overwritten each time, that row is what remains.
            last = run.take([&] { return prefill_whole_decoder_resident_chunk(rt, *input, end - start, start, span, rope_base, end == count); }).hidden;
        }
    }
    return std::move(run).result(std::optional(std::move(last)));
}

}  // namespace

std::expected<WholeDecoderStepOutput, GgmlCpuGraphError> prefill_whole_decoder_resident_chunk(
    QwenDecoderRuntime& rt, const ResidentPrefillInput& input, std::uint64_t count, std::uint64_t history_len, std::uint64_t span,
    float rope_base, bool want_final_hidden) {
    const std::uint64_t d = rt.geometry.d_model;
    std::uint64_t end = 0;
    GraphRun run;
    refuse_unfit_chunk(run, rt, input, count, history_len, span, end);
    // A graph that already fits one sequence and this span is kept, because its planes hold the
    // earlier chunks' positions.
    if (run && !can_reuse_whole_decoder_graph(rt, 1, span, false)) {
        run.take([&] { return build_whole_decoder_batched_reuse_graph(rt, 1, span, rope_base, nullptr, false); });
    }
    // The highest cache index written is end - 1, so that is what must fit, not end itself. A zero
    // count, for which the subtraction could wrap, has already been refused.
    refuse_unsupported_if(run, end - 1 > kGraphI32Max, "whole-decoder resident prefill cache index exceeds ggml int boundary");
    SplicedPromptValues spliced;
    if (input.tokens) {
        spliced = spliced_prompt_values(run, input.token_ids, input.audio_positions, "whole-decoder token prefill token id exceeds i32",
                                        "whole-decoder token prefill audio index exceeds i32");
    }
    if (!run) return std::move(run).failure();
    // The graph stays installed while the chunk writes its planes; a failed run poisons it.
    std::shared_ptr<WholeDecoderReuseGraph> reuse = rt.reuse_graph;
    // The pass points at the planes inside the reuse graph, and the local shared_ptr keeps them
    // alive until the graph is settled.
    DecoderPass pass{&kResidentPass, {count, 1, span, input.tokens, input.audio_rows.size() / d}, history_len,
                     {input.hidden, spliced.ids, input.audio_rows, spliced.row_map}, rope_base, &reuse->planes};
    // Chunks before the last matter for the planes they write, so they skip reading back a full
    // row.
    pass.read_back = want_final_hidden ? PassReadBack::LastRow : PassReadBack::OneValue;
    // An error is not returned straight away, because the decode graph has to be poisoned first.
    auto out = run_decoder_pass(rt, pass);
    return settle_decode_graph(reuse->session.graph(), std::move(out));
}

std::expected<std::optional<std::vector<float>>, GgmlCpuGraphError> prefill_whole_decoder_tokens(
    QwenDecoderRuntime& rt, const QwenTokenPrompt& prompt, const QwenHostKvCache& host, std::uint64_t planned_capacity, std::uint64_t span,
    float rope_base, const std::function<bool()>& canceled) {
    const auto& [token_ids, audio_rows, audio_positions] = prompt;
    GraphRun run;
    run.take([&] { return check_qwen_host_kv_plan(rt, host, planned_capacity); });
    // An empty optional says this path does not apply, which callers must tell apart from an
    // error. A failed plan check skips this line and is returned below with the other refusals.
    if (run && (rt.device_token_embedding == nullptr || !qwen_resident_mode(rt))) return std::nullopt;
    const std::uint64_t d = rt.geometry.d_model, count = token_ids.size();
    // Without this refusal an empty prompt would run no chunk and come back as a successful but
    // empty row.
    refuse_unsupported_if(run, count == 0, "whole-decoder resident token prefill requires at least one token");
    refuse_unsupported_if(run, audio_rows.size() % d != 0, "whole-decoder resident token prefill audio row width mismatch");
    refuse_unsupported_if(run, audio_positions.size() != audio_rows.size() / d, "whole-decoder resident token prefill audio position count mismatch");
    // The chunk callback finds its slice by binary search and takes audio row i for position i, so
    // both the sorting and the matching counts are needed.
    refuse_unsupported_if(run, !audio_positions_valid(audio_positions, audio_positions.size(), count),
                          "whole-decoder resident token prefill audio positions must be sorted, unique, and in range");
    if (!run) return std::move(run).failure();
    // Kept outside the callback so a chunk's positions stay in place after it returns. The next
    // call overwrites them, which works because one chunk finishes before the next input is asked
    // for.
    std::vector<std::uint64_t> chunk_positions;
    return run_chunks(rt, count, span, rope_base, canceled, [&](std::uint64_t start, std::uint64_t end) -> std::expected<ResidentPrefillInput, GgmlCpuGraphError> {
        // For positions {100, 300, 301} and the chunk 256 to 512, a is 1 and b is 3. Audio rows 1
        // and 2 are passed on, with chunk positions 44 and 45. A chunk without audio gets a equal
        // to b and empty slices.
        const auto first = std::lower_bound(audio_positions.begin(), audio_positions.end(), start);
        const auto past = std::lower_bound(first, audio_positions.end(), end);
        const std::uint64_t a = static_cast<std::uint64_t>(first - audio_positions.begin());
        const std::uint64_t b = static_cast<std::uint64_t>(past - audio_positions.begin());
        std::uint64_t from = 0, to = 0;
        GraphRun slice;
        refuse_unsupported_if(slice, __builtin_mul_overflow(a, d, &from), "whole-decoder resident token prefill audio offset overflow");
        refuse_unsupported_if(slice, __builtin_mul_overflow(b, d, &to), "whole-decoder resident token prefill audio end overflow");
        refuse_unsupported_if(slice, to > audio_rows.size(), "whole-decoder resident token prefill audio slice is invalid");
        chunk_positions.clear();
        for (auto p = first; p != past; ++p) chunk_positions.push_back(*p - start);
        return std::move(slice).result([&] {
            return ResidentPrefillInput{true, {}, std::span(token_ids).subspan(start, end - start), std::span(audio_rows).subspan(from, to - from), chunk_positions};
        });
    });
}

std::expected<std::optional<std::vector<float>>, GgmlCpuGraphError> prefill_whole_decoder_hidden(
    QwenDecoderRuntime& rt, std::span<const float> hidden, std::uint64_t count, const QwenHostKvCache& host, std::uint64_t planned_capacity,
    std::uint64_t span, float rope_base, const std::function<bool()>& canceled) {
    GraphRun run;
    run.take([&] { return check_qwen_host_kv_plan(rt, host, planned_capacity); });
    // Hidden rows are already embedded, so unlike the token path this one needs no device token
    // embedding.
    if (run && !qwen_resident_mode(rt)) return std::nullopt;
    refuse_unsupported_if(run, count == 0, "whole-decoder resident prefill token count must be positive");
    if (!run) return std::move(run).failure();
    const std::uint64_t d = rt.geometry.d_model;
    return run_chunks(rt, count, span, rope_base, canceled, [&](std::uint64_t start, std::uint64_t end) -> std::expected<ResidentPrefillInput, GgmlCpuGraphError> {
        std::uint64_t values = 0;
        GraphRun slice;
        // The whole prompt's size is checked, not the chunk's. As end never exceeds count, this
        // also keeps the slice's offset and length below from overflowing or leaving the buffer.
        refuse_unsupported_if(slice, __builtin_mul_overflow(count, d, &values), "whole-decoder resident prefill sequence width overflow");
        refuse_unsupported_if(slice, values != hidden.size(), "whole-decoder resident prefill hidden width mismatch");
        return std::move(slice).result([&] { return ResidentPrefillInput{false, hidden.subspan(start * d, (end - start) * d), {}, {}, {}}; });
    });
}

}  // namespace vestral::models::qwen_decoder
