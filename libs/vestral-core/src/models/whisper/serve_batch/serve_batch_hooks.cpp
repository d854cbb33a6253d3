/*
 * Connects Whisper's persistent decoder to the serve batch. In a batch, a runtime is built for a
 * width, rows are seeded with their audio and prompt, a prefill runs the prompts, and steps then
 * yield logits that the greedy step turns into tokens in a slot. A lone request takes the same
 * seeding and slot functions but feeds its prompt token by token through the decoder's reusable
 * step. The runtime carries row prompts and the list of fresh rows from seeding to prefill, so
 * seeding has to come first. Failures become a WhisperHookError.
 */
#include "models/whisper/serve_batch/serve_batch_hooks.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "common/first_failure.h"
#include "common/unicode_trim.h"
#include "decoding/prompt_tokens.h"
#include "models/whisper/decoder/decoder_seam.h"
#include "models/whisper/decoder/request_prompt.h"
#include "models/whisper/executor/greedy_decode.h"
#include "models/whisper/tokenizer/tokenizer.h"
#include "models/whisper/executor/unified_run.h"
#include "models/whisper/decoder/word_anchors.h"
#include "serve_batch/slot_table.h"

namespace vestral::models::whisper {

using serve_batch::SlotFinishReason;

namespace {

// The text form leaves runtime_poisoned false; the overload for decoder graph errors is the one
// that can set it.
std::unexpected<WhisperHookError> decode_failed(std::string text) { return std::unexpected(WhisperHookError{std::move(text)}); }
std::unexpected<WhisperHookError> decode_failed(const WhisperDecoderGraphError& error) {
    return std::unexpected(WhisperHookError{error.to_string(), poisons_runtime(error)});
}

Seq2SeqStateAxis schedule_axis(const serve_batch::Seq2SeqStateAxis& a) {
    return {a.logical_positions, a.resident_positions, a.hard_position_cap};
}

// Both building and seeding call this, because a kept runtime also takes later requests whose
// prompt length and token budget can differ from those it was built with.
std::expected<void, std::string> plan_schedule(const WhisperServeBatchRequest& r) {
    return plan_whisper_greedy_schedule({r.greedy.prompt_tokens.size(), r.greedy.max_generated_tokens, r.semantic_context,
                                         schedule_axis(r.state.self_attention), schedule_axis(r.state.cross_attention), r.encoder_frames});
}

std::uint32_t start_of_transcript(const MaterializedWhisperRuntime& model) {
    return model.tokenizer.sot_id.value_or(model.metadata.sot_token_id);
}

// The language of a row whose cross-attention store holds its audio: the start of transcript at
// position 0 of that row alone, then the language token of highest logit.
WhisperHookResult<std::optional<std::string>> detect_row_language(WhisperServeBatchRuntime& runtime, std::uint64_t row,
                                                                  const MaterializedWhisperRuntime& model) {
    WhisperPersistentDecoder& decoder = runtime.decoder;
    const std::uint32_t sot = start_of_transcript(model);
    // A width-one decoder uses the reusable step, the same one that later feeds the prompt. This
    // probe bypasses next_position, so the real prompt still begins at position 0 and writes over
    // it.
    if (decoder.n_seq() == 1) {
        auto step = decoder.reusable_step(sot, 0);
        if (!step) return decode_failed(step.error());
        return pick_whisper_language(model.tokenizer, step->logits);
    }
    // The prefill wants a prompt for each sequence, so all get the start token, but the second
    // argument names this row alone.
    const std::vector<std::vector<std::uint32_t>> firsts(decoder.n_seq(), std::vector<std::uint32_t>{sot});
    auto logits = decoder.batched_prefill(firsts, std::array{row});
    if (!logits) return decode_failed(logits.error());
    const std::uint64_t vocab = decoder.dims().vocab;
    // Logits are laid out by row number, not by place in the list of requested rows: with a
    // vocabulary of 1,000, row 2 occupies 2,000 to 2,999.
    return pick_whisper_language(model.tokenizer, std::span<const float>(*logits).subspan(row * vocab, vocab));
}

// The request's prompt with its detected language in place of the stand-in after the last start
// of transcript.
std::vector<std::uint32_t> row_prompt(const WhisperServeBatchRequest& request) {
    std::vector<std::uint32_t> prompt = request.greedy.prompt_tokens;
    if (!request.language) return prompt;
    const auto token = whisper_token_id(request.model->tokenizer, fmt::format("<|{}|>", *request.language));
    // Searches from the back, so an earlier start token in the prompt is not mistaken for the last
    // one. On a reverse iterator std::prev moves towards the end: in [7, SOT, X, T] it lands on X.
    // The rbegin test rules out a start token with nothing after it. Replacing in place keeps the
    // prompt's length, which run_serve_batch_prefill compares.
    const auto sot = std::ranges::find(prompt.rbegin(), prompt.rend(), start_of_transcript(*request.model));
    if (token && sot != prompt.rend() && sot != prompt.rbegin()) *std::prev(sot) = *token;
    return prompt;
}

}  // namespace

// Two requests may share a batch when the runtime, decoder shape, state and prompt agree. The
// prompts are compared as requested, before a detected language goes in. Token budget, audio
// duration, word timestamps and context tokens are not compared, so rows may differ in them.
bool serve_batch_requests_compatible(const WhisperServeBatchRequest& a, const WhisperServeBatchRequest& b) {
    const auto& d = a.dims;
    const auto& e = b.dims;
    return a.runtime_identity == b.runtime_identity && a.runtime_label == b.runtime_label && a.adapter_tag == b.adapter_tag &&
           a.pack_path == b.pack_path && a.runner_options.backend_kind == b.runner_options.backend_kind && a.gpu_class == b.gpu_class &&
           a.runner_options.use_scheduler == b.runner_options.use_scheduler && a.greedy.prompt_tokens == b.greedy.prompt_tokens &&
           a.greedy.eot_token_id == b.greedy.eot_token_id && a.greedy.vocab_size == b.greedy.vocab_size &&
           std::tie(d.layers, d.hidden, d.heads, d.head_dim, d.ffn, d.vocab, d.max_positions, d.encoder_frames) ==
               std::tie(e.layers, e.hidden, e.heads, e.head_dim, e.ffn, e.vocab, e.max_positions, e.encoder_frames) &&
           a.state == b.state;
}

WhisperHookResult<WhisperServeBatchRuntime> build_serve_batch_runtime(const WhisperServeBatchRequest& request,
                                                                      std::uint64_t width) {
    // Planning comes before the decoder is built, so a schedule that is refused costs no decoder.
    if (auto planned = plan_schedule(request); !planned) return decode_failed(std::move(planned.error()));
    if (!request.model) return decode_failed("whisper serve batch request carries no model");
    auto decoder = WhisperPersistentDecoder::build(request.model->binding.decoder, DecoderMaterializationSeam(request.model->decoder),
                                                   request.encoder_frames, request.runner_options, {}, width);
    if (!decoder) return decode_failed(decoder.error());
    // Each row starts with an empty prompt, which marks it as unseeded until seed_serve_batch_row
    // fills it.
    return WhisperServeBatchRuntime{std::move(*decoder), request.state, 0, std::vector<std::vector<std::uint32_t>>(width), {}};
}

WhisperHookResult<void> check_serve_batch_runtime(const WhisperServeBatchRuntime& runtime,
                                                  const WhisperServeBatchRequest& request) {
    if (runtime.built_state == request.state) return {};
    return decode_failed(fmt::format("whisper serve-batch resident runtime state mismatch: built={}, requested={}",
                                     serve_batch::debug_string(runtime.built_state), serve_batch::debug_string(request.state)));
}

WhisperHookResult<void> seed_serve_batch_row(WhisperServeBatchRuntime& runtime, std::uint64_t row,
                                             WhisperServeBatchRequest& request) {
    if (auto checked = check_serve_batch_runtime(runtime, request); !checked) return checked;
    if (auto planned = plan_schedule(request); !planned) return decode_failed(std::move(planned.error()));
    if (!request.encoder_output) return decode_failed("whisper serve batch request carries no encoder output");
    // The row's cross-attention store must be filled before language detection, which decodes
    // against it. If detection then fails, the store already holds the new audio, but the row's
    // prompt and the fresh list are unchanged.
    if (auto populated = runtime.decoder.populate_cross_cache(*request.encoder_output, row); !populated) {
        return decode_failed(populated.error());
    }
    if (request.detect_language && !request.language) {
        if (!request.model) return decode_failed("whisper serve batch request carries no model");
        FirstFailure<WhisperHookError> detect;
        request.language = detect.then([&] { return detect_row_language(runtime, row, *request.model); });
        if (!detect) return detect.failure();
    }
    // Grows the table when needed and never shrinks it: with 2 entries, seeding row 3 makes 4.
    runtime.row_prompts.resize(std::max<std::uint64_t>(runtime.row_prompts.size(), row + 1));
    runtime.row_prompts[row] = row_prompt(request);
    // A row seeded twice before a prefill is listed once. The single-request path seeds row 0
    // without a batched prefill, so the list would otherwise grow with each request.
    if (std::ranges::find(runtime.fresh_rows, row) == runtime.fresh_rows.end()) runtime.fresh_rows.push_back(row);
    return {};
}

// Consumes the request, which then lives in the slot. Seeding must therefore be done first if the
// detected language is to reach the output.
WhisperHookResult<WhisperSlotState> validate_serve_batch_request(WhisperServeBatchRequest request) {
    auto slot = serve_batch::open_serve_batch_slot("whisper", std::move(request));
    if (!slot) return decode_failed(std::move(slot.error()));
    return std::move(*slot);
}

// The step's error is reduced to its text, so a failure here does not mark the runtime as
// poisoned.
WhisperHookResult<void> step_serve_batch_slot(WhisperSlotState& slot, std::vector<float> logits) {
    auto stepped = serve_batch::serve_batch_greedy_step(slot, std::move(logits));
    if (!stepped) return decode_failed(stepped.error().to_string());
    return {};
}

WhisperHookResult<std::vector<float>> decode_whisper_serve_batch_token(WhisperServeBatchRuntime& runtime, std::uint32_t token,
                                                                       std::uint64_t position) {
    auto step = runtime.decoder.reusable_step(token, position, runtime.next_position);
    if (!step) return decode_failed(step.error());
    // Counts a token only after its step succeeded, and stops at the maximum instead of wrapping
    // to 0.
    if (runtime.next_position != UINT64_MAX) ++runtime.next_position;
    return std::move(step->logits);
}

WhisperHookResult<std::vector<float>> run_serve_batch_prefill(WhisperServeBatchRuntime& runtime,
                                                              std::span<const std::uint32_t> prompt) {
    runtime.decoder.release_batched_graph();
    // A seeded row takes its own prompt (its language may differ); the others the batch's.
    std::vector<std::vector<std::uint32_t>> prompts(runtime.decoder.n_seq(), std::vector<std::uint32_t>(prompt.begin(), prompt.end()));
    for (std::uint64_t s = 0; s < prompts.size() && s < runtime.row_prompts.size(); ++s) {
        // A prompt of another length is ignored in favour of the batch's, as for an unseeded row,
        // whose stored prompt is empty.
        if (runtime.row_prompts[s].size() == prompt.size()) prompts[s] = runtime.row_prompts[s];
    }
    // The list is emptied before the prefill runs, so after a failure those rows are no longer
    // fresh and need seeding again.
    const std::vector<std::uint64_t> fresh = std::exchange(runtime.fresh_rows, {});
    auto logits = runtime.decoder.batched_prefill(prompts, fresh);
    if (!logits) return decode_failed(logits.error());
    return std::move(*logits);
}

// Tokens, positions and counts come from the engine; next_position belongs to the single-request
// path and is not touched here.
WhisperHookResult<std::vector<float>> run_serve_batch_decode_step(WhisperServeBatchRuntime& runtime,
                                                                  const serve_batch::ServeBatchStepInputs& inputs) {
    auto logits = runtime.decoder.batched_step(inputs.tokens, inputs.positions, inputs.total_token_counts);
    if (!logits) return decode_failed(logits.error());
    return std::move(*logits);
}

WhisperHookResult<WhisperSlotOutput> serve_batch_slot_output(WhisperSlotState slot) {
    const WhisperServeBatchRequest& request = slot.request;
    if (!request.model) return decode_failed("whisper serve batch request carries no model");
    const WhisperTokenizer& tokenizer = request.model->tokenizer;
    auto decoded = whisper_decode_tokens(tokenizer, slot.generated_tokens);
    if (!decoded) return decode_failed(std::move(decoded.error()));
    std::string text(trim_unicode_whitespace(*decoded));
    WhisperSlotOutput out;
    // Silence is a transcript without words, as on the executor's other routes.
    if (request.word_timestamps && !text.empty()) {
        // NaN needs its own test because std::max(NaN, 0.0f) returns its first argument, the NaN.
        // Negative durations become 0 as well.
        const float duration = std::isnan(request.duration_seconds) ? 0.0f : std::max(request.duration_seconds, 0.0f);
        auto words = whisper_word_timestamps(slot.generated_tokens, 0.0f, duration, slot.token_probabilities, tokenizer);
        if (!words) return decode_failed(words.error().to_string());
        // Without words no segment is added, though the text is still returned.
        if (!words->empty()) {
            config::Segment segment;
            segment.start = 0.0f;
            segment.end = duration;
            segment.text = text;
            segment.words = std::move(*words);
            out.segments.push_back(std::move(segment));
        }
    }
    // Has to run before the generated tokens are moved into the output below. The request is a
    // reference into the slot, so its fields stay readable until the language is moved out.
    out.context_tokens = decoding::extend_prompt_tokens(request.context_tokens.has_value(), request.context_tokens, slot.generated_tokens,
                                                        kConditionedPreviousTokens);
    out.text = std::move(text);
    out.tokens = std::move(slot.generated_tokens);
    // A slot closed while still marked as running is reported as having reached end of text.
    out.finish = slot.finish == SlotFinishReason::Running ? SlotFinishReason::EndOfText : slot.finish;
    out.language = std::move(slot.request.language);
    return out;
}

// Runs seed, prompt, then a greedy loop, with FirstFailure carrying the first error through to the
// return. The holder keeps its runtime after success and failure alike, and a later request with
// another decoder state is turned down by the check in seeding.
WhisperHookResult<WhisperSlotOutput> run_serve_batch_single_request(std::optional<WhisperServeBatchRuntime>& holder,
                                                                    const WhisperServeBatchRequest& request) {
    FirstFailure<WhisperHookError> run;
    if (!holder) run.put(holder, [&] { return build_serve_batch_runtime(request, 1); });
    if (!run) return run.failure();
    WhisperServeBatchRuntime& runtime = *holder;
    // The kept runtime still has the last request's count, so it restarts at 0 to match the first
    // prompt position.
    runtime.next_position = 0;
    WhisperServeBatchRequest own = request;  // seeding writes the detected language into it
    run.then([&] { return seed_serve_batch_row(runtime, 0, own); });
    std::optional<WhisperSlotState> slot;
    // Moves the seeded copy into the slot; the budget and cancel token below are read from the
    // caller's request, which stays intact.
    run.put(slot, [&] { return validate_serve_batch_request(std::move(own)); });
    if (!run) return run.failure();
    // Takes the row's prompt instead of the request's, since seeding may have put the detected
    // language into it.
    const std::vector<std::uint32_t> prompt = runtime.row_prompts.front();
    const std::uint64_t K = prompt.size();
    std::vector<float> logits;
    // Each pass replaces the logits, so those of the last prompt token remain and choose the first
    // generated token.
    for (std::uint64_t i = 0; i < K && run; ++i) logits = run.then([&] { return decode_whisper_serve_batch_token(runtime, prompt[i], i); });
    run.then([&] { return step_serve_batch_slot(*slot, std::move(logits)); });
    while (run) {
        if (slot->finish != SlotFinishReason::Running) return serve_batch_slot_output(std::move(*slot));
        const std::uint64_t g = slot->generated_tokens.size();
        // Checked after the finish reason, so a slot that ended by itself on its last allowed
        // token keeps its own reason. A budget of 0 also stops here, before the empty-history
        // test.
        if (g >= request.greedy.max_generated_tokens) {
            slot->finish = SlotFinishReason::TokenBudget;
            return serve_batch_slot_output(std::move(*slot));
        }
        // Cancellation is looked at once per generated token, before the next decode; a canceled
        // request returns an error, not partial text.
        if (ggml_runtime::cancel_requested(request.control)) return decode_failed(std::string(serve_batch::kSlotCanceledMessage));
        // Guards back() on an empty list, which would be undefined.
        if (g == 0) return decode_failed("whisper serve batch generated token history is empty");
        // Feeds the newest token at the position after everything written so far. With K = 4 the
        // prompt fills 0 to 3, so the first generated token (g = 1) goes to 4 - 1 + 1 = 4.
        std::vector<float> next = run.then([&] { return decode_whisper_serve_batch_token(runtime, slot->generated_tokens.back(), K - 1 + g); });
        run.then([&] { return step_serve_batch_slot(*slot, std::move(next)); });
    }
    // Reached when a decode or a greedy step failed, since the other exits return from inside the
    // loop.
    return run.failure();
}

}  // namespace vestral::models::whisper
