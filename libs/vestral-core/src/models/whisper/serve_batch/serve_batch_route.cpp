/*
 * Builds a lane request from one decode (prompt, token budget, greedy policy, runtime identity,
 * encoder output), submits it and converts the answer. A failure while building returns before the
 * lane is called; a failure from the lane goes through map_whisper_serve_batch_error; a reply
 * becomes a WhisperTranscript. The two callbacks of a slot share one lane registry, so a reset
 * acts on the same lanes that decodes use.
 */
#include "models/whisper/serve_batch/serve_batch_route.h"

#include <filesystem>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "decoding/decode_policy.h"
#include "decoding/decode_policy_prompt.h"
#include "models/whisper/decoder/decoder_weight_arena.h"
#include "models/whisper/tokenizer/decoding_tokenizer.h"
#include "models/whisper/executor/greedy_decode.h"
#include "models/whisper/serve_batch/serve_batch_lane.h"
#include "registry/snapshot_request.h"

namespace vestral::models::whisper {

using EK = WhisperExecutorError::Kind;
using serve_batch::ServeBatchError;

WhisperExecutorError map_whisper_serve_batch_error(const ServeBatchError& error) {
    std::string text = serve_batch::serve_batch_error_text("whisper", error);
    // Busy errors take the Transparent kind and keep queue_full, so the caller can tell a full
    // queue from the other busy cases. Errors that are not busy fall through to DecoderExecution.
    if (const auto busy = serve_batch::serve_batch_busy(error)) {
        WhisperExecutorError out = WhisperExecutorError::of(EK::Transparent, std::move(text));
        out.queue_full = busy->queue_full;
        return out;
    }
    return WhisperExecutorError::of(EK::DecoderExecution, std::move(text));
}

namespace {

serve_batch::Seq2SeqStateAxis state_axis(const PlanAxis& axis) {
    return {static_cast<size_t>(axis.logical), static_cast<size_t>(axis.resident), static_cast<size_t>(axis.hard_cap)};
}

registry::PlacementClass runner_placement_class(ggml_runtime::GraphBackendKind kind) {
    using K = ggml_runtime::GraphBackendKind;
    // Only Cpu and Metal are matched by name; every other kind, Vulkan included, is placed as Gpu.
    return kind == K::Cpu ? registry::PlacementClass::Cpu : kind == K::Metal ? registry::PlacementClass::Metal : registry::PlacementClass::Gpu;
}

// The fallible steps go through `run` and are checked once, after the last of them. The prompt
// step dereferences the policy, so it counts on being skipped when the look-up before it failed.
std::expected<WhisperServeBatchRequest, WhisperExecutorError> lane_request(const WhisperServeBatchDecode& d) {
    const MaterializedWhisperRuntime& runtime = *d.model;
    const WhisperTokenizer& tokenizer = runtime.tokenizer;
    const WhisperDecoderDims dims = whisper_decoder_dims(runtime.binding.decoder, d.encoded.frames);
    // A language to detect: a stand-in holds its place in the prompt until seeding puts the
    // row's own there.
    std::vector<std::uint32_t> prompt(d.prompt.begin(), d.prompt.end());
    std::uint64_t max_new_tokens = d.max_new_tokens;
    // Empty when no detection is wanted, and also when the vocabulary has none of the known
    // language tokens; in both cases the prompt and budget of the decode stay as given.
    const std::optional<std::string_view> standin =
        whisper_detects_language(runtime.metadata, d.options) ? whisper_first_language_code(tokenizer) : std::nullopt;
    FirstFailure<WhisperExecutorError> run;
    if (standin) {
        WhisperRequestOptions with_language = d.options;
        with_language.language = std::string(*standin);
        prompt = run.then([&] { return resolve_whisper_request_prompt(runtime.metadata, tokenizer, with_language); });
        max_new_tokens = run.then([&] { return whisper_generation_budget(runtime.metadata.decoder_context_length, prompt.size()); });
    }
    // Shared by both policy steps: keeps whether the registry error refuses the request itself,
    // which the error text alone would not tell the caller.
    auto registry_refusal = [](const auto& error) {
        WhisperExecutorError out = WhisperExecutorError::of(EK::DecoderExecution, arch::fmt_builtin_registry_error(error));
        out.request_refused = arch::refuses_request(error);
        return out;
    };
    const auto policy = run.value([&] { return decoding::lookup_decode_policy(kWhisperGreedyPolicy); }, registry_refusal);
    auto greedy = run.value([&] {
        const decoding::Seq2SeqDecodeOptions decode_options{std::move(prompt), static_cast<std::size_t>(dims.vocab),
                                                            static_cast<std::size_t>(max_new_tokens),
                                                            tokenizer.eot_id.value_or(runtime.metadata.eot_token_id)};
        return decoding::build_decode_policy_prompt(*policy, decode_options, WhisperDecodingTokenizer(tokenizer), d.options.phrases);
    }, registry_refusal);
    auto carried = run.then([&] { return whisper_carry_prompt(tokenizer, d.options); });
    if (!run) return run.failure();

    const ggml_runtime::RuntimeSource& source = d.request.pack.source;
    registry::RuntimeCacheKey key =
        registry::runtime_cache_key_with_adapter(d.request, "whisper", runner_placement_class(d.runner.backend_kind), source);
    // The error_code overload reports a failure instead of throwing; the source's path is then
    // used as it stands.
    std::error_code absolute_error;
    std::filesystem::path pack_path = std::filesystem::absolute(source.path(), absolute_error);
    if (absolute_error) pack_path = source.path();

    WhisperServeBatchRequest out;
    out.runtime_identity = std::move(key.identity);
    out.runtime_label = std::move(key.runtime_label);
    out.adapter_tag = std::move(key.adapter_tag);
    out.pack_path = std::move(pack_path);
    out.runner_options = d.runner;
    out.gpu_class = d.gpu_class;
    out.greedy = std::move(*greedy);
    out.control = d.options.cancel;
    out.model = d.model;
    out.dims = dims;
    out.state = {state_axis(d.axes.self), state_axis(d.axes.cross)};
    out.semantic_context = runtime.metadata.decoder_context_length;
    // The lane's request gets its own shared copy of the encoder values, so it does not depend on
    // how long the caller's decode record lives.
    out.encoder_output = std::make_shared<const std::vector<float>>(d.encoded.values);
    out.encoder_frames = d.encoded.frames;
    out.encoder_width = d.encoded.hidden;
    out.word_timestamps = d.options.word_timestamps;
    out.duration_seconds = d.options.duration_seconds;
    out.context_tokens = std::move(carried);
    out.detect_language = standin.has_value();
    return out;
}

// The transcript of the lane's reply.
WhisperTranscript serve_batch_transcript(WhisperSlotOutput reply, const WhisperServeBatchDecode& decode) {
    WhisperTranscript out;
    out.text = std::move(reply.text);
    out.tokens = std::move(reply.tokens);
    // A negative duration is clamped, so the transcript never ends before 0: -1.5 gives 0, 2.5
    // stays 2.5.
    out.end = std::max(decode.options.duration_seconds, 0.0f);
    // Words come from the first segment alone; a reply without segments leaves them empty.
    if (!reply.segments.empty()) out.words = std::move(reply.segments.front().words);
    out.outcome = reply.finish == serve_batch::SlotFinishReason::TokenBudget ? "degraded-max-tokens-cap" : "ok";
    out.carried_prompt_tokens = std::move(reply.context_tokens);
    // The language in the reply wins; without one, the language of the request's options is
    // reported, which may itself be empty.
    out.language = reply.language ? std::move(reply.language) : decode.options.language;
    return out;
}

// One window's decode on the executor's lanes.
std::expected<WhisperTranscript, WhisperExecutorError> decode_on_lanes(const WhisperServeBatchLaneRegistry& lanes,
                                                                      const WhisperServeBatchDecode& decode) {
    // The batch is bounded by the width granted to this decode, while the queue is sized by the
    // width that was asked for; the two can differ.
    serve_batch::ServeBatchConfig config;
    config.max_batch = decode.width;
    config.queue_capacity = decode.requested_width;
    config.trace = serve_batch::serve_batch_trace_enabled();
    // The lane is reached only with a complete request. The cancel token travels both inside the
    // request and as the separate control argument.
    return and_then(lane_request(decode), [&](WhisperServeBatchRequest request) {
        return transform_value(transform_error(serve_batch_lane_whisper(lanes, config, std::move(request), decode.options.cancel),
                                               &map_whisper_serve_batch_error),
                               [&](WhisperSlotOutput reply) { return serve_batch_transcript(std::move(reply), decode); });
    });
}

}  // namespace

WhisperServeBatchLanes new_whisper_serve_batch_slot() {
    // Both callbacks hold the shared pointer, so the registry lives until the last of them is
    // gone.
    auto lanes = std::make_shared<WhisperServeBatchLaneRegistry>(registry::LaneResetLocking::Nested);
    return {[lanes](const WhisperServeBatchDecode& decode) { return decode_on_lanes(*lanes, decode); }, [lanes] { lanes->reset(); }};
}

}  // namespace vestral::models::whisper
