#include "models/moonshine/serve_batch_hooks.h"

#include <fmt/format.h>

#include <algorithm>

namespace vestral::models::moonshine {

namespace {

std::unexpected<std::string> hook_failed(std::string text) { return std::unexpected(std::move(text)); }

std::uint8_t hook_stop_status(serve_batch::SlotFinishReason finish) {
    using R = serve_batch::SlotFinishReason;
    return finish == R::TokenBudget ? 2 : finish == R::DegenerateRepeat ? 1 : 0;
}

}  // namespace

MoonshineHookResult<decoding::Seq2SeqGreedyRequest> plan_moonshine_serve_batch_request(const MoonshineGeometry& geo, std::uint64_t planned_self_span,
                                                                                      const MoonshineTokenizer& tokenizer,
                                                                                      const std::optional<std::vector<decoding::BiasPhrase>>& phrases) {
    const std::uint64_t total = std::max<std::uint64_t>(geo.max_ctx, 2), generation = total - 1;
    if (generation >= geo.max_ctx) {
        return hook_failed(fmt::format("moonshine decode schedule is invalid: decoder state '{}' semantic context requires prompt {} + generation {} = {} positions, "
                                       "exceeding model cap {}",
                                       "moonshine.decoder.self_kv", 1, generation, total, geo.max_ctx));
    }
    if (generation != planned_self_span) {
        return hook_failed(fmt::format("moonshine planned self-KV span {} does not match greedy schedule requirement {}", planned_self_span, generation));
    }
    auto bias = decoding::tokenize_phrase_bias(phrases, [&](std::string_view p) { return encode_moonshine_phrase_bias_entry(tokenizer, p); });
    if (!bias) return hook_failed(fmt::format("moonshine phrase-bias tokenization failed: {}", bias.error().to_string()));
    return decoding::Seq2SeqGreedyRequest{.prompt_tokens = {geo.bos_token_id}, .extra_stop_token_ids = {}, .first_step_suppressed_ids = {},
                                          .suppressed_ids = {}, .phrase_bias = std::move(*bias), .vocab_size = geo.vocab_size,
                                          .max_generated_tokens = generation, .eot_token_id = geo.eos_token_id};
}

bool moonshine_serve_batch_requests_compatible(const MoonshineServeBatchRequest& a, const MoonshineServeBatchRequest& b) {
    return a.runtime_identity == b.runtime_identity && a.placement == b.placement && a.gpu_class == b.gpu_class &&
           a.use_scheduler == b.use_scheduler && a.greedy.prompt_tokens == b.greedy.prompt_tokens && a.greedy.eot_token_id == b.greedy.eot_token_id &&
           a.greedy.vocab_size == b.greedy.vocab_size && a.state == b.state && a.rows && b.rows && a.rows->frame_count == b.rows->frame_count;
}

MoonshineHookResult<MoonshineSlotState> validate_moonshine_serve_batch_request(MoonshineServeBatchRequest request) {
    if (request.greedy.prompt_tokens.empty()) return hook_failed("moonshine serve batch requires at least one prompt token");
    if (request.greedy.vocab_size == 0) return hook_failed("moonshine serve batch requires vocab_size > 0");
    if (request.greedy.max_generated_tokens == 0) return hook_failed("moonshine serve batch requires max_generated_tokens > 0");
    auto stop_ids = decoding::collect_stop_token_ids(request.greedy);
    return MoonshineSlotState{std::move(request), std::move(stop_ids), {}, {}, serve_batch::SlotFinishReason::Running};
}

MoonshineHookResult<MoonshineServeBatchRuntime> build_moonshine_serve_batch_runtime(const MoonshineServeBatchRequest& request, std::uint64_t width) {
    if (!request.model) return hook_failed("moonshine serve batch request carries no model");
    // A decoder-only runtime reads no stem kernels.
    auto built = build_moonshine_runtime(request.model->geometry, {}, request.model->source, request.placement, nullptr, MoonshineStages::Decoder);
    if (!built) return hook_failed(fmt::format("moonshine serve batch decode failed: {}", built.error().to_string()));
    set_moonshine_decode_rows(**built, width);
    return MoonshineServeBatchRuntime{std::move(*built), request.state};
}

MoonshineHookResult<void> check_moonshine_serve_batch_runtime(MoonshineServeBatchRuntime& runtime, const MoonshineServeBatchRequest& request) {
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

MoonshineHookResult<void> seed_moonshine_serve_batch_row(MoonshineServeBatchRuntime& runtime, std::uint64_t row, const MoonshineServeBatchRequest& request) {
    if (auto checked = check_moonshine_serve_batch_runtime(runtime, request); !checked) return checked;
    if (!request.rows) return hook_failed("moonshine serve batch request carries no encoder rows");
    if (auto populated = populate_moonshine_cross_row(*runtime.decoder, row, *request.rows); !populated) return hook_failed(populated.error().to_string());
    return {};
}

MoonshineHookResult<std::vector<float>> run_moonshine_serve_batch_prefill(MoonshineServeBatchRuntime& runtime, std::span<const std::uint32_t> prompt) {
    if (prompt.empty()) return hook_failed("batched moonshine prefill token_count must be > 0");
    MoonshineRuntime& rt = *runtime.decoder;
    std::vector<float> logits;
    for (std::size_t p = 0; p < prompt.size(); ++p) {
        const std::vector<std::uint32_t> tokens(rt.n_seq, prompt[p]);
        const std::vector<std::uint64_t> positions(rt.n_seq, p);
        auto stepped = run_moonshine_batched_step(rt, tokens, positions);
        if (!stepped) return hook_failed(stepped.error().to_string());
        logits = std::move(*stepped);
    }
    return logits;
}

MoonshineHookResult<void> moonshine_serve_batch_greedy_step(MoonshineSlotState& slot, std::vector<float> logits) {
    auto stepped = serve_batch::serve_batch_greedy_step(slot.request.greedy, slot.generated_tokens, slot.token_probabilities, slot.finish, slot.stop_ids,
                                                        std::move(logits));
    if (!stepped) return hook_failed(stepped.error().to_string());
    return {};
}

MoonshineHookResult<MoonshineGreedyResult> finish_moonshine_serve_batch_slot(MoonshineSlotState slot) {
    const MoonshineServeBatchRequest& r = slot.request;
    if (!r.model) return hook_failed("moonshine serve batch request carries no model");
    const MoonshineTokenizer& tokenizer = *r.model->tokenizer;
    auto text = moonshine_token_text(tokenizer, slot.generated_tokens);
    if (!text) return hook_failed(text.error());
    MoonshineGreedyResult decoded{std::move(*text), {}, std::move(slot.generated_tokens), hook_stop_status(slot.finish)};
    auto finished = finish_moonshine_decode(tokenizer, r.decode, std::move(decoded), slot.token_probabilities);
    if (!finished) return hook_failed(finished.error().to_string());
    return std::move(*finished);
}

MoonshineHookResult<MoonshineGreedyResult> run_moonshine_serve_batch_single_request(std::optional<MoonshineServeBatchRuntime>& holder,
                                                                                   const MoonshineServeBatchRequest& request) {
    if (!holder) {
        auto built = build_moonshine_serve_batch_runtime(request, 1);
        if (!built) return std::unexpected(std::move(built.error()));
        holder.emplace(std::move(*built));
    }
    if (auto checked = check_moonshine_serve_batch_runtime(*holder, request); !checked) return std::unexpected(std::move(checked.error()));
    if (!request.model || !request.rows) return hook_failed("moonshine serve batch request carries no model or encoder rows");
    auto decoded = moonshine_greedy_decode(*holder->decoder, *request.model->tokenizer, *request.rows, request.decode, request.control);
    if (!decoded) return hook_failed(decoded.error().to_string());
    return std::move(*decoded);
}

}  // namespace vestral::models::moonshine
