/*
 * Adapts the Moonshine decoder to the serve-batch lane, giving plain text errors for the engine's
 * own. A planned request is validated into a slot, a decoder-only runtime is built for the lane's
 * width, and each row's cross-attention cache is seeded from its encoder rows before prefill and
 * steps produce logits. Those logits advance the slots, whose tokens finally become a result. A
 * lone request skips the slots and runs the greedy decode on a runtime kept in the caller's
 * holder.
 */
#include "models/moonshine/serve_batch_hooks.h"

#include <fmt/format.h>

#include <algorithm>

#include "models/moonshine/runner_options.h"

namespace vestral::models::moonshine {

namespace {

std::unexpected<std::string> hook_failed(std::string text) { return std::unexpected(std::move(text)); }

// Every finish reason other than the token budget and the degenerate repeat is reported as an end
// token.
decoding::DecodeStopReason hook_stop_status(serve_batch::SlotFinishReason finish) {
    using R = serve_batch::SlotFinishReason;
    using S = decoding::DecodeStopReason;
    return finish == R::TokenBudget ? S::BudgetUsedUp : finish == R::DegenerateRepeat ? S::RepetitionStop : S::EndToken;
}

}  // namespace

// Plans a one-token prompt and a generation that fills the rest of the context. With a max_ctx of
// 194 the generation is 193, and the planned span must be exactly 193. A max_ctx of 0 or 1 is
// raised to a total of 2, so the generation of 1 is not below the cap and the request is refused.
MoonshineHookResult<decoding::Seq2SeqGreedyRequest> plan_moonshine_serve_batch_request(const MoonshineGeometry& geo, std::uint64_t planned_self_span) {
    const std::uint64_t total = std::max<std::uint64_t>(geo.max_ctx, 2), generation = total - 1;
    if (generation >= geo.max_ctx) {
        return hook_failed(fmt::format("moonshine decode schedule is invalid: decoder state '{}' semantic context requires prompt {} + generation {} = {} positions, "
                                       "exceeding model cap {}",
                                       "moonshine.decoder.self_kv", 1, generation, total, geo.max_ctx));
    }
    // Equality is required, so a span larger than the schedule is refused as well as a smaller
    // one.
    if (generation != planned_self_span) {
        return hook_failed(fmt::format("moonshine planned self-KV span {} does not match greedy schedule requirement {}", planned_self_span, generation));
    }
    return decoding::Seq2SeqGreedyRequest{.prompt_tokens = {geo.bos_token_id}, .extra_stop_token_ids = {}, .first_step_suppressed_ids = {},
                                          .suppressed_ids = {}, .phrase_bias = {}, .vocab_size = geo.vocab_size,
                                          .max_generated_tokens = generation, .eot_token_id = geo.eos_token_id};
}

// The runtime keeps a single cross_frames count for all its sequences, so rows can share a batch
// only at equal frame counts. The null tests must come before the counts are read.
bool serve_batch_requests_compatible(const MoonshineServeBatchRequest& a, const MoonshineServeBatchRequest& b) {
    return serve_batch::seq2seq_heads_batch_together(a, b) && a.rows && b.rows && a.rows->frame_count == b.rows->frame_count;
}

MoonshineHookResult<MoonshineSlotState> validate_serve_batch_request(MoonshineServeBatchRequest request) {
    return serve_batch::open_serve_batch_slot("moonshine", std::move(request));
}

MoonshineHookResult<MoonshineServeBatchRuntime> build_serve_batch_runtime(const MoonshineServeBatchRequest& request, std::uint64_t width) {
    if (!request.model) return hook_failed("moonshine serve batch request carries no model");
    // A decoder-only runtime reads no stem kernels. Its options are the decoder's, which the route
    // check read: the lane takes no scheduled runner.
    auto built = build_moonshine_runtime(request.model->geometry, {}, request.model->source,
                                         moonshine_decoder_runner_options_for_lane(request.placement), nullptr, MoonshineStages::Decoder);
    if (!built) return hook_failed(fmt::format("moonshine serve batch decode failed: {}", built.error().to_string()));
    // The row count is set before the runtime is handed out, so seeding and prefill already find
    // the lane's width. The request's state is kept beside it as the reference for later checks.
    set_moonshine_decode_rows(**built, width);
    return MoonshineServeBatchRuntime{std::move(*built), request.state};
}

// Accepts a request whose state differs from the recorded one if its resident positions fit the
// planes, and then records that state, so this call can change the runtime. With a max_ctx of 194
// a request for 100 positions passes and one for 194 is refused.
MoonshineHookResult<void> check_serve_batch_runtime(MoonshineServeBatchRuntime& runtime, const MoonshineServeBatchRequest& request) {
    if (runtime.built_state == request.state) return {};
    const MoonshineGeometry& geo = runtime.decoder->geometry;
    const std::uint64_t planes = geo.max_ctx < 2 ? 0 : geo.max_ctx - 1;
    if (request.state.self_attention.resident_positions <= planes) {
        runtime.built_state = request.state;
        return {};
    }
    return hook_failed(fmt::format("moonshine serve-batch resident runtime state mismatch: built={}, requested={}", serve_batch::debug_string(runtime.built_state),
                                   serve_batch::debug_string(request.state)));
}

MoonshineHookResult<void> seed_serve_batch_row(MoonshineServeBatchRuntime& runtime, std::uint64_t row, const MoonshineServeBatchRequest& request) {
    // Checked before the caches are written, so a request with a mismatched state leaves the row
    // as it was.
    if (auto checked = check_serve_batch_runtime(runtime, request); !checked) return checked;
    if (!request.rows) return hook_failed("moonshine serve batch request carries no encoder rows");
    if (auto populated = populate_moonshine_cross_row(*runtime.decoder, row, *request.rows); !populated) return hook_failed(populated.error().to_string());
    return {};
}

MoonshineHookResult<std::vector<float>> run_serve_batch_prefill(MoonshineServeBatchRuntime& runtime, std::span<const std::uint32_t> prompt) {
    auto logits = run_moonshine_batched_prefill(*runtime.decoder, prompt);
    if (!logits) return hook_failed(logits.error().to_string());
    return std::move(*logits);
}

MoonshineHookResult<std::vector<float>> run_serve_batch_decode_step(MoonshineServeBatchRuntime& runtime, const serve_batch::ServeBatchStepInputs& inputs) {
    auto logits = run_moonshine_batched_step(*runtime.decoder, inputs.tokens, inputs.positions, inputs.total_token_counts);
    if (!logits) return hook_failed(logits.error().to_string());
    return std::move(*logits);
}

MoonshineHookResult<void> step_serve_batch_slot(MoonshineSlotState& slot, std::vector<float> logits) {
    auto stepped = serve_batch::serve_batch_greedy_step(slot, std::move(logits));
    if (!stepped) return hook_failed(stepped.error().to_string());
    return {};
}

MoonshineHookResult<MoonshineGreedyResult> serve_batch_slot_output(MoonshineSlotState slot) {
    const MoonshineServeBatchRequest& r = slot.request;
    if (!r.model) return hook_failed("moonshine serve batch request carries no model");
    const MoonshineTokenizer& tokenizer = *r.model->tokenizer;
    auto text = moonshine_token_text(tokenizer, slot.generated_tokens);
    if (!text) return hook_failed(text.error());
    // The text was made from the generated tokens above, so they can be moved out here. The
    // request reference and the token probabilities stay valid, as only the tokens leave the slot.
    MoonshineGreedyResult decoded{std::move(*text), {}, std::move(slot.generated_tokens), hook_stop_status(slot.finish)};
    auto finished = finish_moonshine_decode(tokenizer, r.decode, std::move(decoded), slot.token_probabilities);
    if (!finished) return hook_failed(finished.error().to_string());
    return std::move(*finished);
}

MoonshineHookResult<MoonshineGreedyResult> run_serve_batch_single_request(std::optional<MoonshineServeBatchRuntime>& holder,
                                                                          const MoonshineServeBatchRequest& request) {
    // The first request builds a runtime of width 1, and later ones reuse it while the holder
    // keeps it. A failed build leaves the holder empty, so the next call tries again.
    if (!holder) {
        auto built = build_serve_batch_runtime(request, 1);
        if (!built) return std::unexpected(std::move(built.error()));
        holder.emplace(std::move(*built));
    }
    if (auto checked = check_serve_batch_runtime(*holder, request); !checked) return std::unexpected(std::move(checked.error()));
    // The build tests the model only when it runs, so a request that meets a filled holder needs
    // this test before both pointers are dereferenced.
    if (!request.model || !request.rows) return hook_failed("moonshine serve batch request carries no model or encoder rows");
    auto decoded = moonshine_greedy_decode(*holder->decoder, *request.model->tokenizer, *request.rows, request.decode, request.control);
    if (!decoded) return hook_failed(decoded.error().to_string());
    return std::move(*decoded);
}

}  // namespace vestral::models::moonshine
