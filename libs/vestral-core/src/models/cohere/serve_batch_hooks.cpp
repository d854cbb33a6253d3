/*
 * Connects the generic serve batch engine to the decoder runtime. A request is validated into a
 * slot, a runtime is built with a given number of slots, each row's cross cache is seeded from its
 * encoder rows, and then prefill and decode steps yield logits that the slot's greedy step turns
 * into tokens. Finished slots become text and a decode result. Decoder errors pass through one
 * conversion that keeps their poisoned mark, and a lone request can bypass the slots through a
 * greedy decode on a kept one-slot runtime.
 */
#include "models/cohere/serve_batch_hooks.h"

#include <fmt/format.h>

#include "models/cohere/batched_decode.h"
#include "models/cohere/cross_cache.h"
#include "models/cohere/tokenizer.h"
#include "serve_batch/slot_table.h"

namespace vestral::models::cohere {

namespace {

using serve_batch::ServeBatchError;

std::unexpected<ServeBatchError> hook_failed(std::string text) { return std::unexpected(ServeBatchError::decode_failed(std::move(text))); }
// Use this overload for decoder errors rather than passing their text: only here is the poisoned
// mark carried over, and the engine needs it to know the runtime can't go on.
std::unexpected<ServeBatchError> hook_failed(const CohereDecoderGraphError& error) {
    ServeBatchError failed = ServeBatchError::decode_failed(error.to_string());
    failed.runtime_poisoned = poisons_runtime(error);
    return std::unexpected(std::move(failed));
}

template <class T>
CohereHookResult<T> hook_result(std::expected<T, CohereDecoderGraphError> result) {
    if (!result) return hook_failed(result.error());
    return std::move(*result);
}

execution::KvAxisSpan hook_plan_axis(const serve_batch::Seq2SeqStateAxis& a) { return {a.logical_positions, a.resident_positions, a.hard_position_cap}; }

CohereDecodeRequest hook_decode_request(const CohereServeBatchRequest& r) {
    return {r.greedy.prompt_tokens, r.greedy.eot_token_id, r.word_timestamps, r.duration_seconds, std::nullopt};
}

}  // namespace

// Rows must be present on both sides and equally wide, because one decoder runtime is built for a
// single encoder row width.
bool serve_batch_requests_compatible(const CohereServeBatchRequest& a, const CohereServeBatchRequest& b) {
    return serve_batch::seq2seq_heads_batch_together(a, b) && a.rows && b.rows && a.rows->width == b.rows->width;
}

CohereHookResult<CohereSlotState> validate_serve_batch_request(CohereServeBatchRequest request) {
    auto slot = serve_batch::open_serve_batch_slot("cohere", std::move(request));
    if (!slot) return hook_failed(std::move(slot.error()));
    return std::move(*slot);
}

// Only full logits together with the reusable graph pass. A runtime with device_top1 set maps to
// NativeFirstMaxToken and is refused even if its graph is reusable; the error carries both modes.
CohereHookResult<void> check_cohere_serve_batch_topology(const CohereDecoderRuntime& runtime) {
    using serve_batch::DecodeOutputPlan;
    using serve_batch::DecodeReuseMode;
    const DecodeOutputPlan plan = runtime.device_top1 ? DecodeOutputPlan::NativeFirstMaxToken : DecodeOutputPlan::FullLogits;
    const DecodeReuseMode reuse = runtime.reusable_enabled ? DecodeReuseMode::ReusableGraph : DecodeReuseMode::FreshGraph;
    if (plan == DecodeOutputPlan::FullLogits && reuse == DecodeReuseMode::ReusableGraph) return {};
    return std::unexpected(ServeBatchError{ServeBatchError::NonReusableTopology{plan, reuse}});
}

// Two widths meet here: request.rows->width is the size of an encoder row, while the width
// argument is the number of sequence slots. The topology is checked after the build because it is
// read from the finished runtime, and an unsuitable one is dropped with the error.
CohereHookResult<CohereServeBatchRuntime> build_serve_batch_runtime(const CohereServeBatchRequest& request, std::uint64_t width) {
    if (!request.model || !request.rows) return hook_failed("cohere serve batch request carries no model or encoder rows");
    CohereDecoderBuild build{{hook_plan_axis(request.state.self_attention), hook_plan_axis(request.state.cross_attention)}, request.rows->width,
                             cohere_runner_options_a(request.placement, false), width};
    // A device decoder is scheduled as the lane's request says, which the lane was opened for.
    if (build.options.backend_kind != ggml_runtime::GraphBackendKind::Cpu) build.options.use_scheduler = request.use_scheduler;
    // A pointer into the request's shared model, not a copy, so the model has to stay alive while
    // it is used.
    build.weight_source = &request.model->source;
    auto built = build_cohere_decoder_runtime(*request.model->prepared->decoder, request.model->prepared->hparams, build);
    if (!built) return hook_failed(built.error());
    if (auto topology = check_cohere_serve_batch_topology(**built); !topology) return std::unexpected(std::move(topology.error()));
    return CohereServeBatchRuntime{std::move(*built), request.state};
}

// An equal state passes at once. A different one passes if the decoder's resident capacity holds
// its plan, and it then replaces built_state, so the next request with that state takes the short
// path. built_state is therefore the last accepted state, not always the one built for; the
// capacity check asks the decoder itself. A refusal leaves it unchanged.
CohereHookResult<void> check_serve_batch_runtime(CohereServeBatchRuntime& runtime, const CohereServeBatchRequest& request) {
    if (runtime.built_state == request.state) return {};
    const CohereDecoderPlan plan{hook_plan_axis(request.state.self_attention), hook_plan_axis(request.state.cross_attention)};
    if (check_cohere_decoder_resident_capacity(*runtime.decoder, plan)) {
        runtime.built_state = request.state;
        return {};
    }
    return hook_failed(fmt::format("cohere serve-batch resident runtime state mismatch: built={}, requested={}", serve_batch::debug_string(runtime.built_state),
                              serve_batch::debug_string(request.state)));
}

CohereHookResult<std::vector<float>> run_serve_batch_prefill(CohereServeBatchRuntime& runtime, std::span<const std::uint32_t> prompt) {
    return hook_result(run_cohere_batched_prefill(*runtime.decoder, prompt));
}

CohereHookResult<std::vector<float>> run_serve_batch_decode_step(CohereServeBatchRuntime& runtime, const serve_batch::ServeBatchStepInputs& inputs) {
    return hook_result(run_cohere_batched_decode_step(*runtime.decoder, inputs.tokens, inputs.positions, inputs.total_token_counts));
}

// The state check comes first, so a request that doesn't fit never touches the cross cache. Only
// the given row is populated.
CohereHookResult<void> seed_serve_batch_row(CohereServeBatchRuntime& runtime, std::uint64_t row, const CohereServeBatchRequest& request) {
    if (auto checked = check_serve_batch_runtime(runtime, request); !checked) return checked;
    if (!request.rows) return hook_failed("cohere serve batch request carries no encoder rows");
    if (auto populated = populate_cohere_cross_cache(*runtime.decoder, row, *request.rows); !populated) return hook_failed(populated.error());
    return {};
}

CohereHookResult<void> step_serve_batch_slot(CohereSlotState& slot, std::vector<float> logits) {
    auto stepped = serve_batch::serve_batch_greedy_step(slot, std::move(logits));
    if (!stepped) return hook_failed(fmt_cohere_greedy_decode_error(stepped.error()));
    return {};
}

// Takes the slot by value because its tokens are moved into the result. The text is made first,
// while generated_tokens is still filled; the probabilities and request stay in the slot and are
// read afterwards.
CohereHookResult<CohereDecodeResult> serve_batch_slot_output(CohereSlotState slot) {
    const CohereServeBatchRequest& r = slot.request;
    if (!r.model) return hook_failed("cohere serve batch request carries no model");
    const CohereTokenizer& tokenizer = *r.model->prepared->tokenizer;
    auto text = cohere_token_text(tokenizer, slot.generated_tokens);
    if (!text) return hook_failed(text.error().to_string());
    CohereDecodeResult decoded{std::move(*text), std::move(slot.generated_tokens),
                               slot.finish == serve_batch::SlotFinishReason::TokenBudget ? kCohereFinishedOnBudget : std::uint8_t{0}, {}};
    auto finished = finish_cohere_decode(tokenizer, hook_decode_request(r), std::move(decoded), slot.token_probabilities);
    if (!finished) return hook_failed(finished.error());
    return std::move(*finished);
}

// The holder is filled only after a successful build, so a failed one leaves it empty and the next
// request tries again. Later requests reuse the runtime if their state fits, and a refused request
// leaves it in place.
CohereHookResult<CohereDecodeResult> run_serve_batch_single_request(std::optional<CohereServeBatchRuntime>& holder,
                                                                    const CohereServeBatchRequest& request) {
    if (!holder) {
        auto built = build_serve_batch_runtime(request, 1);
        if (!built) return std::unexpected(std::move(built.error()));
        holder.emplace(std::move(*built));
    }
    if (auto checked = check_serve_batch_runtime(*holder, request); !checked) return std::unexpected(std::move(checked.error()));
    // Needed although the build checks the same thing: with a kept runtime the build is skipped,
    // and the state check looks at neither pointer.
    if (!request.model || !request.rows) return hook_failed("cohere serve batch request carries no model or encoder rows");
    CohereDecoderRuntime& decoder = *holder->decoder;
    auto decoded = cohere_greedy_decode(decoder, *request.model->prepared->tokenizer, hook_decode_request(request), *request.rows, request.control);
    if (!decoded) return hook_failed(decoded.error());
    return std::move(*decoded);
}

}  // namespace vestral::models::cohere
