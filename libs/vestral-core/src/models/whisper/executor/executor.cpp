/*
 * Carries a transcription request from its audio to a transcript, and plans and releases the state
 * this needs. execute_steps checks the request, computes mel features on the host, checks out a
 * model owner from the pools and runs the prelude on it; the decode then takes the unified, serve
 * batch or split route. A FirstFailure chain links the steps, and its failure must be returned
 * before a result is used outside the chain. The executor's prepared cache, owner pools and serve
 * batch slot are shared by its requests. Errors stay WhisperExecutorError inside execute_steps and
 * are converted in whisper_execute.
 */
#include "models/whisper/executor/executor.h"
#include "registry/executor_planner.h"
#include "registry/family_result.h"

#include <fmt/format.h>

#include <thread>

#include "actors/call_pinned_actor.h"
#include "actors/job_context.h"
#include "actors/retire_policy.h"
#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "common/mpsc_channel.h"
#include "common/panic_payload.h"
#include "ggml_runtime/job_cancel.h"
#include "ggml_runtime/thread_graph_state.h"
#include "memory_admission/device_lane.h"
#include "models/whisper/decoder/cross_store.h"
#include "models/whisper/decoder/decoder_state_plan.h"
#include "models/whisper/encoder/encoder_prelude.h"
#include "models/whisper/executor/route_decision.h"
#include "models/whisper/executor/snapshot_stream.h"
#include "models/whisper/frontend/mel_seam.h"
#include "models/whisper/executor/owner_jobs.h"
#include "models/whisper/runtime/runner_options.h"
#include "models/whisper/runtime/runtime_switches.h"

namespace vestral::models::whisper {

namespace {

using EK = WhisperExecutorError::Kind;
using registry::ExecutorBindingError;
using registry::RequestExecutionPlan;
using registry::TranscriptionResult;
using actors::RetirePolicy;

// The two decoder caches a plan has to describe. The same list goes to the planner and into each
// plan made by plan_decoder_state, and execute_steps looks the caches up by these names.
constexpr registry::DecoderStateComponent kWhisperStateComponents[] = {
    {kWhisperSelfKvState, registry::DecoderStateKind::SelfAttentionKv},
    {kWhisperCrossKvState, registry::DecoderStateKind::CrossAttentionKv}};
constexpr std::uint32_t kWhisperRateHz = 16000;
// 30 seconds at 16000 Hz, which is 480000 samples; plan_window uses it as the maximum of its
// envelope.
constexpr std::uint64_t kWhisperWindowSamples = 30 * kWhisperRateHz;

ExecutorBindingError executor_failed(std::string_view adapter, std::string reason) {
    return {ExecutorBindingError::ExecutorFailed{kWhisperExecutorId, adapter, std::move(reason)}};
}

ExecutorBindingError to_binding_error(const RequestExecutionPlan& request, const WhisperExecutorError& error) {
    // This kind keeps its queue_full flag in a separate alternative, so a caller can tell a full
    // queue apart without parsing text. The other kinds are flattened to their message.
    if (error.kind == EK::Transparent) return {ExecutorBindingError::ServeBatchUnavailable{error.first, error.queue_full}};
    ExecutorBindingError out = executor_failed(request.adapter_route.adapter_id, error.to_string());
    // The std::get cannot throw, because executor_failed builds exactly this alternative. The flag
    // marks errors that lie in the request itself rather than in its execution.
    std::get<ExecutorBindingError::ExecutorFailed>(out.kind).request_refused = error.kind == EK::RequestOptionUnsupported || error.request_refused;
    return out;
}

ggml_runtime::GraphBackendKind placement_kind(const registry::ExecutionPlacement& placement) {
    // Every placement class other than Cpu is treated as Gpu.
    return placement.placement_class == registry::PlacementClass::Cpu ? ggml_runtime::GraphBackendKind::Cpu : ggml_runtime::GraphBackendKind::Gpu;
}

WhisperRequestOptions whisper_request_options(const registry::TranscriptionOptions& options, std::uint64_t samples) {
    WhisperRequestOptions out;
    out.language = options.language;
    out.prompt_text = options.prompt;
    out.prompt_token_ids = options.prompt_token_ids;
    // Without a previous context both fields keep the defaults of WhisperRequestOptions.
    if (options.previous_context) {
        out.condition_on_previous_text = options.previous_context->cap;
        out.carry_previous_text = options.previous_context->carry;
    }
    out.word_timestamps = options.word_timestamps;
    // The sample count is taken to be at 16000 Hz, so 480000 samples give 30 seconds.
    out.duration_seconds = static_cast<float>(samples) / static_cast<float>(kWhisperRateHz);
    out.phrases = registry::requested_bias_phrases(options, kDefaultWhisperHotwordBoost);
    // The cancel token belongs to the calling thread, so this must run on the thread that carries
    // the job. Stored in the options, it travels with the decode job to the owner's thread.
    out.cancel = ggml_runtime::job_cancel_thread_local();
    return out;
}

// The decoder caches of one window with the request's prompt.
std::expected<registry::PlannedDecoderState, std::string> plan_window(const MaterializedWhisperRuntime& runtime,
                                                                     std::uint64_t samples, std::uint64_t prompt_len) {
    const WhisperDecoderStateDims dims{runtime.metadata, prompt_len, prompt_len};
    return transform_error(plan_whisper_decoder_topology(dims, {samples, kWhisperRateHz, 1}, {kWhisperWindowSamples, 0, kWhisperRateHz, 1}),
                           [](const registry::DecoderStateError& e) { return e.to_string(); });
}

// The log-mel features on a worker of their own, joined before anything else runs; its frames go to
// as many threads as the request's graphs take, idle until the prelude.
std::expected<WhisperMelFeatures, WhisperExecutorError> mel_on_worker(const WhisperTracer& tracer, const WhisperGgufMetadata& metadata,
                                                                      const audio::AudioBuffer& audio, std::size_t threads) {
    // An exception that leaves a std::thread's function ends the process, so the worker catches
    // everything and leaves this optional empty instead. An empty result after the join therefore
    // means that the worker threw, while an ordinary failure arrives as the inner expected's
    // error.
    std::optional<std::expected<WhisperMelFeatures, WhisperExecutorError>> result;
    std::thread worker([&] {
        try {
            result.emplace(run_traced_stage(tracer, "mel", [&] { return whisper_mel_feature_input(metadata, audio, threads); }));
        } catch (...) {
            result.reset();
        }
    });
    worker.join();
    if (!result) return executor_failure(EK::MelInputSeam, "mel feature preparation worker panicked");
    return and_then(std::move(*result), [](WhisperMelFeatures mel) -> std::expected<WhisperMelFeatures, WhisperExecutorError> {
        // Zero sizes are refused on their own, because 0 values would match a product of 0 in the
        // count check that follows.
        if (mel.n_mels == 0 || mel.n_frames == 0) {
            return executor_failure(EK::MelInputSeam,
                                    fmt::format("mel input shape from '{}' must be > 0, got ({}, {})", mel.source, mel.n_mels, mel.n_frames));
        }
        // For 80 mels and 3000 frames exactly 240000 values are expected.
        if (mel.values.size() != mel.n_mels * mel.n_frames) {
            return executor_failure(EK::MelInputSeam, fmt::format("mel input value count from '{}' is {}, expected {}", mel.source,
                                                                  mel.values.size(), mel.n_mels * mel.n_frames));
        }
        return mel;
    });
}

// Runs `operation` (which gives std::expected<T, WhisperExecutorError>) on the checked-out owner
// and waits; an actor failure is the role's ownership error.
template <class Key, class State, class Operation>
auto on_owner(WhisperOwnerCheckout<Key, State>& checkout, std::string_view role, Operation operation, RetirePolicy policy)
    -> actors::StepResult<State, Operation> {
    // The reply has two layers. The outer error means the call to the actor failed and gets the
    // role added; the inner one is the operation's own result and is returned unchanged. Since the
    // call waits, the operations passed in may capture the caller's locals by reference.
    auto reply = actors::call_pinned_actor(checkout.owner(), std::move(operation), policy);
    if (!reply) return std::unexpected(wrap_pinned_actor_error(role, reply.error()));
    return std::move(*reply);
}

std::optional<std::uint64_t> total_tensor_bytes(const ggml_runtime::GgufTensorIndex& index) {
    std::uint64_t sum = 0;
    for (const auto& tensor : index.tensors()) {
        auto next = checked_add(sum, tensor.size_bytes);
        // On overflow there is no total at all, rather than a wrapped one that would look like a
        // small pack. An index without tensors gives 0.
        if (!next) return std::nullopt;
        sum = *next;
    }
    return sum;
}

using EncoderCheckout = WhisperOwnerCheckout<WhisperEncoderKey, WhisperEncoderOwnerState>;
using DecoderCheckout = WhisperOwnerCheckout<WhisperDecoderKey, WhisperDecoderOwnerState>;
using UnifiedCheckout = WhisperOwnerCheckout<WhisperDecoderKey, WhisperUnifiedOwnerState>;
using EncodedReply = std::expected<WhisperEncoderOutput, WhisperExecutorError>;

// The split route's decode: the decoder owner builds its statics while the encoder runs when
// the parallel switch is on, and receives the encoder output through a one-slot channel.
std::expected<WhisperTranscript, WhisperExecutorError> run_split_decode(EncoderCheckout& encoder, DecoderCheckout& decoder,
                                                                        const WhisperEncoderJob& encoder_job,
                                                                        const WhisperDecodeJob& decode_job, bool parallel) {
    // Kept as a lambda because the sequential path runs it before the decoder is called, while the
    // parallel path runs it on this thread as the decoder owner prepares.
    auto encode = [&] {
        return on_owner(encoder, kEncoderRole, [&](WhisperEncoderOwnerState& s) {
            return run_whisper_encoder_job(*s.prepared->state.runtime, s.session, encoder_job);
        }, RetirePolicy::RetireOnFailure);
    };
    const RetirePolicy decoder_policy = actors::retire_policy_of(actors::ActorCallSite::WhisperDecoder);
    if (!parallel) {
        // A failed encode ends here with the encoder's error, and the decoder owner is not called.
        return and_then(encode(), [&](const WhisperEncoderOutput& encoded) {
            return on_owner(decoder, kDecoderRole, [&](WhisperDecoderOwnerState& s) {
                return execute_whisper_job(*s.prepared->state.runtime, s.decoder, encoded, decode_job);
            }, decoder_policy);
        });
    }
    auto [slot, slot_receiver] = make_reply_channel<EncodedReply>();
    // The closure is mutable and owns the receiver, since it is moved into the call on the decoder
    // owner. It holds decode_job by reference, which stays valid because the waiter is joined
    // before this function returns.
    auto decode = [&decode_job, receiver = std::move(slot_receiver)](WhisperDecoderOwnerState& s) mutable
        -> std::expected<WhisperTranscript, WhisperExecutorError> {
        const MaterializedWhisperRuntime& runtime = *s.prepared->state.runtime;
        FirstFailure<WhisperExecutorError> statics;
        statics.then([&] { return ensure_whisper_decoder(runtime, s.decoder, decode_job); });
        // The write graph of the cross-attention store is built while the encoder still runs.
        statics.then([&] { return prepare_whisper_cross_cache(decode_job.tracer, s.decoder->decoder); });
        // A failure in the decoder's preparation returns without waiting for the encoder. The
        // encoder still finishes, and its output is dropped.
        if (!statics) return statics.failure();
        // Blocks the decoder owner until the encoder's reply arrives. An empty optional means that
        // the channel closed without a reply; an encoder that failed still sends its error as a
        // value.
        std::optional<EncodedReply> encoded = receiver.receive();
        if (!encoded) return executor_failure(EK::RuntimeOwnership, std::string(kEncoderRole), "encoder result was never delivered");
        // The encoder's error passes through here and becomes the decoder call's result, which is
        // why run_split_decode can return decoded alone and ignore the outcome of the send.
        return and_then(std::move(*encoded), [&](const WhisperEncoderOutput& output) {
            return execute_whisper_job(runtime, s.decoder, output, decode_job);
        });
    };
    // The decoder's call waits on its own thread, under this thread's scope and cancel token.
    std::optional<std::expected<WhisperTranscript, WhisperExecutorError>> decoded;
    // on_owner blocks, so a second thread has to wait for the decoder while this one encodes. The
    // context is captured in the lambda's initializer, which still runs on the calling thread;
    // captured inside the body it would be that of the new thread.
    std::thread waiter([&, context = actors::capture_actor_job_context()]() mutable {
        actors::EnteredJobContext entered(std::move(context));
        decoded.emplace(on_owner(decoder, kDecoderRole, std::move(decode), decoder_policy));
    });
    (void)std::move(slot).send(encode());
    // The join must come before decoded is read, and it also keeps the locals captured by
    // reference alive for as long as the waiter uses them.
    waiter.join();
    return std::move(*decoded);
}

TranscriptionResult transcription_result(WhisperTranscript transcript) {
    TranscriptionResult out;
    out.text = transcript.text;
    out.language = transcript.language;
    // An empty transcript gives no segment, but its language, tokens and carried prompt are still
    // returned.
    if (!transcript.text.empty()) {
        out.segments.push_back({.start = transcript.start, .end = transcript.end, .text = transcript.text, .words = std::move(transcript.words)});
    }
    out.next_prompt_token_ids = std::move(transcript.carried_prompt_tokens);
    // The text is moved only here, after its last copy; moving it earlier would leave the result
    // or its segment empty.
    out.decode_detail = registry::DecodeDetail{std::move(transcript.text), std::move(transcript.tokens)};
    return out;
}

std::expected<TranscriptionResult, WhisperExecutorError> execute_steps(const WhisperGgmlExecutor& executor,
                                                                      const RequestExecutionPlan& request, bool snapshot) {
    // Null both when the request has no plan and when its plan has no planned state. Otherwise it
    // points into the request, which outlives this call.
    const registry::PlannedDecoderState* request_plan =
        request.decoder_state_plan && request.decoder_state_plan->planned ? &*request.decoder_state_plan->planned : nullptr;
    auto plan_refused = [](std::string text) { return WhisperExecutorError::of(EK::DecoderExecution, std::move(text)); };
    FirstFailure<WhisperExecutorError> run;
    // A plan that came with the request is checked before the pack is prepared, so a mismatch is
    // reported without that work.
    if (request.decoder_state_plan) run.take(check_encoder_decoder_plan(request_plan, kWhisperSelfKvState, kWhisperCrossKvState), plan_refused);
    const SharedWhisperPrepared prepared =
        run.then([&] { return whisper_prepared_runtime_for_pack(executor.prepared_cache(), request.pack.source, request.pack.index); });
    // The next line dereferences prepared, which holds no runtime after a failure, so the chain
    // has to be left here.
    if (!run) return run.failure();
    const MaterializedWhisperRuntime& runtime = *prepared->state.runtime;
    const WhisperTracer tracer = new_whisper_tracer();

    const ggml_runtime::LaneDevice backend = ggml_runtime::current_thread_graph_backend();
    const std::uint8_t lane = execution::coarse_device_lane(&backend);
    // This looks at the backend of the current thread, whereas placement below comes from the
    // request. Only CUDA and Vulkan lanes count, so a request placed on a GPU can still have
    // gpu_class false.
    const bool gpu_class = lane == execution::kCudaProvider || lane == execution::kVulkanProvider;
    const ggml_runtime::GraphBackendKind placement = placement_kind(request.placement);
    const ggml_runtime::GraphRunnerOptions runner = whisper_runner_options(placement);

    // Tested after the pack is prepared, so a pack that fails to load is reported ahead of a wrong
    // adapter.
    run.refuse_if(request.adapter_route.adapter_id != kWhisperAdapterId, [&] {
        return WhisperExecutorError::of(EK::AdapterMismatch, std::string(kWhisperAdapterId), std::string(request.adapter_route.adapter_id));
    });
    const std::span<const float> samples = audio::audio_samples_slice(request.audio.samples);
    const WhisperRequestOptions options = whisper_request_options(request.options, samples.size());
    const auto prompt = run.then([&] { return resolve_whisper_request_prompt(runtime.metadata, runtime.tokenizer, options); });
    // One thread is used when the runner options set no count.
    const auto mel = run.then([&] { return mel_on_worker(tracer, runtime.metadata, request.audio, runner.cpu_threads.value_or(1)); });
    const WhisperPreludeSpec spec = run.then([&] { return whisper_prelude_spec(runtime, mel); });
    // A batch request arrives unplanned: its window's plan is made here, as the prepare step would.
    std::optional<registry::PlannedDecoderState> own_plan;
    // request_plan is redirected only if planning succeeded. own_plan is declared outside the
    // condition because the pointer is used further down and must not dangle.
    if (request_plan == nullptr && run.put(own_plan, [&] { return plan_window(runtime, samples.size(), prompt.size()); }, plan_refused)) {
        request_plan = &*own_plan;
    }
    // Run for both kinds of plan: for one made just above it is the first check, and for one from
    // the request it repeats the earlier check to obtain the axes.
    const auto axes = run.then([&] { return check_encoder_decoder_plan(request_plan, kWhisperSelfKvState, kWhisperCrossKvState); }, plan_refused);
    // This compares the plan with the frame count predicted from the shapes, before any encoder
    // work is done.
    run.then([&] { return check_whisper_decoder_state_plan(runtime.metadata.decoder_context_length, axes, spec.projected_frames); });
    const std::uint64_t budget = run.then([&] { return whisper_generation_budget(runtime.metadata.decoder_context_length, prompt.size()); });
    // The prompt and the tokens still to be generated share the self-attention cache, so both are
    // checked against its planned length.
    run.then([&] { return check_whisper_greedy_schedule(axes.self.logical, prompt.size(), budget); });
    // Owners are checked out only after this point, so a request refused by the checks above takes
    // none from the pools.
    if (!run) return run.failure();

    const ggml_runtime::GraphRunnerOptions graph_config = whisper_runtime_graph_config(placement, gpu_class);
    const bool carry = false;  // batch requests carry no prompt settings between calls
    // The owners keep their encoder sessions and decoders for the next request on the model; the
    // pools' trims and the pack's release let them go.
    constexpr bool kKeepRuntimes = true;
    // Backend and scheduler use are passed twice, from the runner options and from the graph
    // config, because two separate functions produce them. tensor_bytes is empty when the pack has
    // no index or its sizes overflow, which keeps an unknown total distinct from 0.
    UnifiedRouteInputs unified_inputs{.device_lane = lane,
                                      .graph_path_override = GraphPathOverride::None,  // this build runs no direct backend path
                                      .placement = placement,
                                      .runner_placement = runner.backend_kind,
                                      .runner_uses_scheduler = runner.use_scheduler,
                                      .graph_config_placement = graph_config.backend_kind,
                                      .graph_config_uses_scheduler = graph_config.use_scheduler,
                                      .tensor_bytes = request.pack.index ? total_tensor_bytes(*request.pack.index) : std::nullopt,
                                      .decoder_blocks = runtime.metadata.decoder_block_count,
                                      .decoder_embedding = runtime.metadata.decoder_embedding_length,
                                      .carry_settings = carry};
    // The snapshot flag has its only effect here, in the choice of route.
    const WhisperRouteChoice route = choose_whisper_route(decide_unified_gpu_runtime(unified_inputs), gpu_class, request.serve_batch.enabled,
                                                          request.serve_batch.width, snapshot);

    // On the CPU the pack's mapping is read in place, f16 weights included, so memory holds one
    // copy of them; a device borrows f16 weights only on the direct backend path, which this build
    // never takes.
    const bool borrow_f16 = placement == ggml_runtime::GraphBackendKind::Cpu;
    // The pack's source is held as a pointer into the request, so the job must not outlive it.
    const WhisperDecodeJob decode_job{tracer, options, graph_config, kKeepRuntimes, {&request.pack.source, borrow_f16}};
    // Generic over the checkout, because the unified and the encoder owner states both have a
    // prelude and a prepared member. It runs on the owner's thread, so the prelude kept in that
    // state is used there.
    auto prelude_on = [&](auto& checkout, std::string_view role) {
        return on_owner(checkout, role, [&](auto& s) {
            return run_traced_stage(tracer, "prelude_run", [&] {
                return build_whisper_encoder_prelude(s.prelude, s.prepared->state.runtime->encoder, spec, mel, placement);
            });
        }, actors::retire_policy_of(actors::ActorCallSite::WhisperEncoderPrelude));
    };

    // The unified owner runs the prelude, encoder and decoder; else the encoder owner runs the
    // prelude and encoder, the serve batch or a decoder owner the decode.
    const bool unified_route = route.route == WhisperRoute::Unified;
    // One key serves both the unified and the decoder pool; the pools themselves are separate.
    const WhisperDecoderKey decoder_key = whisper_decoder_owner_key(request.pack.source, placement, graph_config);
    // Exactly one of these two is filled, depending on the route. They live at function scope so
    // that the owner which ran the prelude stays checked out for the encode that follows.
    std::optional<UnifiedCheckout> unified;
    std::optional<EncoderCheckout> encoder;
    if (unified_route) {
        run.put(unified, [&] { return checkout_whisper_owner(executor.owner_pools().unified, decoder_key, prepared, kUnifiedRole); });
    } else {
        run.put(encoder, [&] {
            return checkout_whisper_owner(executor.owner_pools().encoder, whisper_encoder_owner_key(request.pack.source, placement), prepared,
                                          kEncoderRole);
        });
    }
    // Running inside the chain matters: after a failed checkout the optional is empty, and the
    // dereference must be skipped.
    const auto prelude = run.then([&] { return unified_route ? prelude_on(*unified, "unified-prelude") : prelude_on(*encoder, "encoder_prelude"); });
    const auto plan = run.then([&] { return run_whisper_encoder_plan(tracer, runtime, prelude.projected_frames, prelude.hidden); });
    if (!run) return run.failure();
    // Takes the decode job's pack weights, so encoder and decoder follow the same choice about
    // borrowing f16 values.
    const WhisperEncoderJob encoder_job{tracer, plan, prelude.values, placement, kKeepRuntimes, decode_job.pack_weights};
    if (unified_route) {
        return transform_value(on_owner(*unified, kUnifiedRole, [&](WhisperUnifiedOwnerState& s) {
            return run_whisper_unified_job(s, encoder_job, decode_job);
        }, RetirePolicy::RetireOnFailure), &transcription_result);
    }
    if (route.route == WhisperRoute::ServeBatch) {
        const auto encoded = run.then([&] {
            return on_owner(*encoder, kEncoderRole, [&](WhisperEncoderOwnerState& s) {
                return run_whisper_encoder_job(*s.prepared->state.runtime, s.session, encoder_job);
            }, RetirePolicy::RetireOnFailure);
        });
        // The plan is checked again, now with the frame count the encoder really produced instead
        // of the projected one.
        run.then([&] { return check_whisper_decoder_state_plan(runtime.metadata.decoder_context_length, axes, encoded.frames); });
        if (!run) return run.failure();
        // The model pointer is an aliasing shared_ptr: it points at the runtime but shares
        // ownership of the prepared entry, so a batch that holds it keeps the weights alive even
        // if the cache evicts the pack. The routed width and the requested width are passed
        // separately because the route may choose another.
        return transform_value(executor.serve_batch_slot().decode(
            {.request = request,
             .model = std::shared_ptr<const MaterializedWhisperRuntime>(prepared, &runtime),
             .encoded = encoded,
             .axes = axes,
             .prompt = prompt,
             .max_new_tokens = budget,
             .options = options,
             .runner = graph_config,
             .gpu_class = gpu_class,
             .width = route.serve_batch_width,
             .requested_width = request.serve_batch.width}), &transcription_result);
    }
    // Checked out only on the split route and only after the prelude has succeeded. The encoder
    // owner is still held, so this route occupies two owners at once.
    std::optional<DecoderCheckout> decoder;
    if (!run.put(decoder, [&] { return checkout_whisper_owner(executor.owner_pools().decoder, decoder_key, prepared, kDecoderRole); })) {
        return run.failure();
    }
    auto transcript = run_split_decode(*encoder, *decoder, encoder_job, decode_job, whisper_parallel_statics_switch(placement, carry));
    if (!transcript && poisons_runtime(transcript.error())) {
        // The device is lost to the prelude and encoder session kept on it too: their memory there goes now.
        (void)on_owner(*encoder, kEncoderRole, [](WhisperEncoderOwnerState& s) -> std::expected<void, WhisperExecutorError> {
            s.prelude.built.reset();
            s.session.state.reset();
            return {};
        }, RetirePolicy::RetireOnFailure);
    }
    return transform_value(std::move(transcript), &transcription_result);
}

}  // namespace

WhisperGgmlExecutor::WhisperGgmlExecutor(WhisperServeBatchLanes serve_batch_lanes)
    : prepared_cache_(pools::new_admitted_host_object_cache<std::string, host_memory::AdmittedHostState<WhisperPreparedRuntime>>(
          kWhisperPreparedCacheEntries, pools::available_memory_budget())),
      pools_(new_whisper_owner_pools(pools::available_memory_budget())),
      serve_batch_slot_(std::move(serve_batch_lanes)) {}

std::expected<std::optional<registry::DecoderStatePlanner>, ExecutorBindingError> WhisperGgmlExecutor::decoder_state_planner(
    const registry::AdapterRoute& route) const {
    return registry::executor_decoder_state_planner(*this, route, "whisper", {std::begin(kWhisperStateComponents), std::end(kWhisperStateComponents)});
}

std::expected<registry::SharedDecoderStatePlan, ExecutorBindingError> WhisperGgmlExecutor::plan_decoder_state(
    const registry::AdapterRoute& route, const registry::DecoderStatePlanRequest& request) const {
    // Refused first, because the pack is dereferenced on the next line.
    if (request.pack == nullptr) return std::unexpected(executor_failed(route.adapter_id, "decoder-state planning requires a pack"));
    auto prepared = whisper_prepared_runtime_for_pack(prepared_cache_, request.pack->source, request.pack->index);
    if (!prepared) return std::unexpected(executor_failed(route.adapter_id, prepared.error().to_string()));
    const MaterializedWhisperRuntime& runtime = *(*prepared)->state.runtime;
    // Without request options the plan is made for the defaults of WhisperRequestOptions.
    WhisperRequestOptions options = request.options ? whisper_request_options(*request.options, request.invocation.samples) : WhisperRequestOptions{};
    // placement_kind reads only the class, so the 0 in the second field has no effect.
    const ggml_runtime::GraphBackendKind backend = placement_kind(registry::ExecutionPlacement{request.placement_class, 0});
    // Unlike plan_window, which assumes 16000 Hz and a 30 second window, this takes rate and
    // maximum from the request's invocation and envelope. The cross store's type depends on the
    // backend, so a plan belongs to the placement class it was made for.
    auto planned = plan_whisper_decoder_state(
        {options, {request.invocation.samples, request.invocation.sample_rate_hz, 1},
         {request.envelope.max_samples, 0, request.envelope.sample_rate_hz, 1},
         whisper_cross_store_type(runtime.binding.decoder, DecoderMaterializationSeam(runtime.decoder), backend)},
        runtime.metadata, runtime.tokenizer);
    // The error is converted first, so that the value step already works with the function's final
    // error type.
    return transform_value(transform_error(std::move(planned), [](registry::DecoderStatePlanningError e) { return ExecutorBindingError{std::move(e)}; }),
                           [&](registry::PlannedDecoderState state) -> registry::SharedDecoderStatePlan {
                               return std::make_shared<const registry::DecoderStatePlan>(registry::DecoderStatePlan{
                                   {std::begin(kWhisperStateComponents), std::end(kWhisperStateComponents)}, request.envelope, std::move(state)});
                           });
}

std::expected<TranscriptionResult, ExecutorBindingError> WhisperGgmlExecutor::execute(const RequestExecutionPlan& request) const {
    return whisper_execute(*this, request, false);
}

void WhisperGgmlExecutor::release_pack(std::string_view pack_content_key) {
    // A lane keeps the decoder it was built with; lanes are not told apart by pack, so all go.
    serve_batch_slot_.release();
    // Trims the owners of all packs; only the cache eviction below is limited to the given key.
    // Evicting alone would not free the runtime, since owners hold it through their prepared
    // pointer. A request still running keeps its own shared pointer until it ends.
    trim_whisper_owner_pools(pools_);
    registry::evict_cached_prepared_runtime(*prepared_cache_, pack_content_key);
}

void WhisperGgmlExecutor::release_all() {
    serve_batch_slot_.release();
    trim_whisper_owner_pools(pools_);
    prepared_cache_->clear_cache();
}

std::expected<std::unique_ptr<registry::StreamingSession>, ExecutorBindingError> WhisperGgmlExecutor::start_session(
    const registry::StreamingSessionRequest& request) const {
    // The worker receives a shared pointer to this executor. That requires the executor to be
    // owned by a shared_ptr already, as new_whisper_executors arranges; otherwise shared_from_this
    // throws.
    return transform_value(start_whisper_streaming_session(shared_from_this(), request),
                           [](std::unique_ptr<streaming::SnapshotStreamingWorker> worker) -> std::unique_ptr<registry::StreamingSession> { return worker; });
}

registry::BuiltinExecutorPair new_whisper_executors(WhisperServeBatchLanes serve_batch_lanes) {
    return registry::executor_pair(std::make_shared<WhisperGgmlExecutor>(std::move(serve_batch_lanes)));
}

std::expected<TranscriptionResult, ExecutorBindingError> whisper_execute(const WhisperGgmlExecutor& executor,
                                                                         const RequestExecutionPlan& request, bool snapshot) {
    // The request is needed for the conversion because the resulting error names the adapter of
    // its route.
    return transform_error(execute_steps(executor, request, snapshot),
                           [&](const WhisperExecutorError& error) { return to_binding_error(request, error); });
}

}  // namespace vestral::models::whisper
