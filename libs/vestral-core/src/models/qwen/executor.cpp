/*
 * Runs a transcription request from prepared audio to text, and plans and releases the memory
 * behind it. run() checks the request and fetches the pack's host half, execute_with_runtime
 * resolves the adapter and computes the features, and run_owners encodes and then decodes on
 * pooled owners, each driven through its actor. The decode takes one of three routes: the unified
 * owner, the serve batch or a split decoder owner. Live sessions come back into run() with
 * `snapshot` set. Pools, prepared runtimes, adapters and batch lanes are shared between requests
 * and emptied by the release methods.
 */
#include "models/qwen/executor.h"

#include <fmt/format.h>

#include <utility>

#include "actors/call_pinned_actor.h"
#include "actors/retire_policy.h"
#include "common/expected_chain.h"
#include "execution/request_inputs.h"
#include "models/qwen/decode_prompt.h"
#include "models/qwen/decoder_state_plan.h"
#include "registry/builtin_prepared_runtime.h"
#include "ggml_runtime/runner_options.h"
#include "models/qwen/layout_choice.h"
#include "models/qwen/lora_adapters.h"
#include "models/qwen/request_path.h"
#include "models/qwen/serve_batch_route.h"
#include "registry/snapshot_request.h"
#include "models/qwen/stage_profile.h"
#include "models/qwen_decoder/reuse_graph.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "pools/owner_pool_table.h"
#include "pools/runtime_owner_key.h"
#include "registry/ctc_family_executor.h"
#include "registry/executor_planner.h"
#include "registry/pack_handle.h"
#include "streaming/snapshot_family_session.h"

namespace vestral::models::qwen {

namespace {

using OwnerKey = pools::RuntimeOwnerKeyA;
using Error = Qwen3AsrExecutionError;
using registry::ExecutorBindingError;

// One table feeds the id getters, the phrase-bias answer and the shared result builder, so they
// cannot disagree.
constexpr registry::CtcFamilyTraits kQwen3AsrTraits{.executor_id = "qwen3-asr.ggml-executor.v1",
                                                    .streaming_executor_id = "qwen3-asr-ggml-snapshot-streaming-executor-v1",
                                                    .phrase_bias = true,
                                                    .passes_phrase_bias = true,
                                                    .language = true,
                                                    .word_timings = true,
                                                    .batch_release_clears = false};

constexpr const char* kEncoderOwnerName = "vestral-qwen3-audio-encoder-owner";
constexpr const char* kDecoderOwnerName = "vestral-qwen3-decoder-owner";
constexpr const char* kUnifiedOwnerName = "vestral-qwen3-unified-gpu-owner";
// run() refuses a route with any other adapter id, and live sessions are started under the same
// one.
constexpr std::string_view kQwen3AsrAdapterId = "ggml-family-qwen3-asr-runtime-v1";

// Every placement other than Cpu counts as Gpu, including one added to the enum later.
ggml_runtime::GraphBackendKind backend_of(registry::PlacementClass placement) {
    return placement == registry::PlacementClass::Cpu ? ggml_runtime::GraphBackendKind::Cpu : ggml_runtime::GraphBackendKind::Gpu;
}

template <class State, class Key = OwnerKey>
using OwnerPool = Qwen3AsrOwnerPool<State, Key>;
using DecoderKey = Qwen3AsrDecoderKey;

// The component id must be the one plan_state puts into its byte request, which is why both use
// kQwen3SelfKvState.
constexpr registry::DecoderStateComponent kQwenStateComponents[] = {{kQwen3SelfKvState, registry::DecoderStateKind::SelfAttentionKv}};

// Request data stays in locals and parameters; the members hold only what requests share. The
// object must be owned by a shared_ptr, because start_session calls shared_from_this.
class Qwen3AsrExecutor final : public registry::BuiltinExecutor,
                               public registry::BuiltinStreamingExecutor,
                               public std::enable_shared_from_this<Qwen3AsrExecutor> {
public:
    explicit Qwen3AsrExecutor(Qwen3AsrOwnerBuilds builds)
        : builds_(std::move(builds)),
          prepared_(registry::new_builtin_prepared_runtime_cache("qwen3-asr")),
          encoders_(pools::new_named_owner_pool<OwnerKey, actors::PinnedActorOwner<Qwen3AsrEncoderOwner>>(kEncoderOwnerName)),
          decoders_(pools::new_named_owner_pool<DecoderKey, actors::PinnedActorOwner<Qwen3AsrDecoderOwner>>(kDecoderOwnerName)),
          unified_(pools::new_named_owner_pool<Qwen3AsrUnifiedKey, actors::PinnedActorOwner<Qwen3AsrUnifiedOwner>>(kUnifiedOwnerName)) {}

    std::string_view executor_id() const override { return kQwen3AsrTraits.executor_id; }
    registry::AdapterBindingStrategy adapter_binding_strategy() const override { return registry::AdapterBindingStrategy::Qwen3AsrLora; }
    // The route is not looked at: every route binds adapters in the same way.
    std::expected<registry::AdapterBindingStrategy, ExecutorBindingError> resolve_adapter_binding(const registry::AdapterRoute&) const override {
        return registry::AdapterBindingStrategy::Qwen3AsrLora;
    }
    bool supports_phrase_bias() const override { return kQwen3AsrTraits.phrase_bias; }

    std::expected<std::optional<registry::DecoderStatePlanner>, ExecutorBindingError> decoder_state_planner(
        const registry::AdapterRoute& route) const override {
        return registry::executor_decoder_state_planner(*this, route, kQwen3AsrPlanningFamily, {std::begin(kQwenStateComponents), std::end(kQwenStateComponents)});
    }

    // Takes configuration and tokenizer from the cached host half if there is one, else from the
    // pack's metadata, and wraps the planned sizes with the component list and the envelope. No
    // owner is checked out for this.
    std::expected<registry::SharedDecoderStatePlan, ExecutorBindingError> plan_decoder_state(
        const registry::AdapterRoute& route, const registry::DecoderStatePlanRequest& request) const override {
        auto failed = [&](std::string reason) {
            return std::unexpected(ExecutorBindingError{ExecutorBindingError::ExecutorFailed{executor_id(), route.adapter_id, std::move(reason)}});
        };
        // Both sources below start from the pack, so a missing one is refused before it is read.
        if (request.pack == nullptr) return failed("decoder-state planning requires a pack");
        const auto& source = request.pack->source;
        // The planning request keeps a reference to its options, so the default ones need a name
        // that lives until the planning is done.
        const registry::TranscriptionOptions none;
        const Qwen3AsrDecoderStatePlanRequest planning{request.options ? *request.options : none,
                                                       {request.invocation.samples, request.invocation.sample_rate_hz, 1},
                                                       {request.envelope.max_samples, 0, request.envelope.sample_rate_hz, 1},
                                                       request.placement_class};
        // The pack's cached host half has its configuration and tokenizer; else they are read here.
        auto planned = [&]() -> std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> {
            // Only peeks: on a miss planning does not prepare the runtime, it reads the metadata
            // below. `host` is reached through `cached`, which therefore stays in scope during the
            // planning.
            const auto cached = registry::peek_cached_prepared_runtime(*prepared_, ggml_runtime::runtime_source_content_id(source));
            if (auto host = cached ? cached->state.as<Qwen3AsrHostRuntime>() : nullptr) {
                const auto& tokenizer = host->tokenizer;
                return plan_qwen3_asr_decoder_topology(planning, host->config, tokenizer ? &*tokenizer : nullptr);
            }
            // A parse failure is turned into the planner's own error type, so both sources end in
            // one kind of result.
            auto metadata = transform_error(
                ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits),
                [](ggml_runtime::GgufMetadataError error) {
                    return registry::DecoderStatePlanningError{
                        registry::DecoderStatePlanningError::MetadataUnavailable{kQwen3AsrPlanningFamily, std::move(error.message)}};
                });
            // The miss goes through builds_, so a caller that supplies its own builds also decides
            // how the topology is read from a pack.
            return and_then(std::move(metadata), [&](const ggml_runtime::GgufMetadata& pack) { return builds_.topology_from_pack(planning, pack); });
        }();
        auto plan = transform_value(std::move(planned), [&](registry::PlannedDecoderState state) {
            return std::make_shared<const registry::DecoderStatePlan>(registry::DecoderStatePlan{
                {std::begin(kQwenStateComponents), std::end(kQwenStateComponents)}, request.envelope, std::move(state)});
        });
        // A planning error keeps its type here, unlike the missing pack above, which becomes an
        // executor failure with text only.
        return transform_error(std::move(plan), [](registry::DecoderStatePlanningError error) { return ExecutorBindingError{std::move(error)}; });
    }

    std::expected<registry::TranscriptionResult, ExecutorBindingError> execute(const registry::RequestExecutionPlan& request) const override {
        return run(request, false);
    }

    // `snapshot`: a live session's snapshot, which never takes the unified owner.
    std::expected<registry::TranscriptionResult, ExecutorBindingError> run(const registry::RequestExecutionPlan& request, bool snapshot) const {
        auto failed = [&](Error error) { return qwen3_asr_registry_error(std::move(error), executor_id(), request.adapter_route.adapter_id); };
        // Checked before anything is loaded, so a misrouted request costs no preparation.
        if (request.adapter_route.adapter_id != kQwen3AsrAdapterId) {
            return std::unexpected(failed({Error::RuntimeFamily{kQwen3AsrAdapterId, std::string(request.adapter_route.adapter_id)}}));
        }
        // An option the model does not take is the request's fault, told before any audio is encoded.
        if (auto refused = qwen3_asr_option_refusal(request.options)) return std::unexpected(failed({Error::DecodePrompt{refused->to_string()}, true}));
        const QwenProfileTimer inner = profile_stage_start();
        profile_stage_end("runtime_preflight", inner);
        const QwenProfileTimer prepared = profile_stage_start();
        // The early returns stay inside this lambda, so the two stage timers below are closed for
        // a failed run as well as for a good one.
        auto result = [&]() -> std::expected<registry::TranscriptionResult, ExecutorBindingError> {
            // The pack's host half; its failure is the registry's own text.
            auto acquired = registry::acquire_builtin_prepared_runtime(prepared_, kQwen3AsrArchitecture, request.pack.source);
            if (!acquired) {
                return std::unexpected(ExecutorBindingError{ExecutorBindingError::ExecutorFailed{executor_id(), request.adapter_route.adapter_id,
                                                                                                 std::move(acquired.error())}});
            }
            // The cache entry is type-erased; a null here means that it holds another family's
            // runtime, which is reported as a contract failure.
            const SharedQwen3AsrHost host = registry::builtin_prepared_runtime_as<Qwen3AsrHostRuntime>(*acquired);
            if (!host) {
                return std::unexpected(failed({Error::RuntimeContract{
                    fmt::format("prepared runtime registry returned non-qwen runtime for architecture '{}'", kQwen3AsrArchitecture)}}));
            }
            // Errors from the model's own code are translated only here; the acquire failure above
            // is already in the registry's form.
            return transform_error(execute_with_runtime(request, host, snapshot), failed);
        }();
        profile_stage_end("prepared_runtime_and_execute", prepared);
        profile_stage_end("execute_inner_total", inner);
        return result;
    }

    // Drops what is held for one pack: its owners, its adapters and its prepared host half.
    void release_pack(std::string_view pack_content_key) override {
        // The lanes take no pack key, so releasing one pack resets the lanes of every pack.
        lanes_.reset();
        // The owners were given the host half when they were built, so evicting the cache entry
        // alone would not let go of it.
        pools::release_owner_pools(pack_content_key, encoders_, decoders_, unified_);
        adapters_.release_base(pack_content_key);
        registry::evict_cached_prepared_runtime(*prepared_, pack_content_key);
    }
    void release_all() override { streaming_release_all(); }

    std::string_view streaming_executor_id() const override { return kQwen3AsrTraits.streaming_executor_id; }
    // Each snapshot of a live session is one request of this executor.
    std::expected<std::unique_ptr<registry::StreamingSession>, ExecutorBindingError> start_session(
        const registry::StreamingSessionRequest& request) const override {
        // The callback keeps this shared pointer, so the executor lives at least as long as a
        // session that can still ask for a snapshot.
        auto self = shared_from_this();
        return streaming::start_snapshot_family_session(
            {"qwen3-asr", streaming_executor_id(), kQwen3AsrAdapterId,
             [self](const registry::RequestExecutionPlan& plan) { return self->run(plan, true); }},
            request);
    }
    // Idle owners go, and the host halves with them.
    void streaming_release_all() override {
        lanes_.reset();
        pools::purge_owner_pools(encoders_, decoders_, unified_);
        prepared_->clear_cache();
        adapters_.clear();
    }

private:
    // Owners run where the request is placed (the unified layout is taken only on a GPU).
    static Qwen3AsrOwnerInputs owner_inputs(const registry::RequestExecutionPlan& request, const SharedQwen3AsrHost& host,
                                            lora::ResolvedAdapter adapter) {
        // Each owner gets its own clone of the pack handle, since it stays in its pool after the
        // request that built it has ended.
        return {registry::clone_pack_handle(request.pack), host, backend_of(request.placement.placement_class), std::move(adapter)};
    }

    // The adapter, the audio's shape and its features, then the owners.
    std::expected<registry::TranscriptionResult, Error> execute_with_runtime(const registry::RequestExecutionPlan& request,
                                                                             const SharedQwen3AsrHost& host, bool snapshot) const {
        // Done before the feature work, so an adapter that cannot be resolved fails the request
        // early. A request without one continues with a null adapter.
        auto adapter = adapters_.resolve(request.pack.source, request.options.active_adapter);
        if (!adapter) return std::unexpected(Error{Error::RuntimeContract{std::move(adapter.error())}});
        const QwenProfileTimer assets = profile_stage_start();
        const auto& audio = request.audio;
        const std::uint32_t rate = host->config.sample_rate;
        // Nothing is resampled or mixed down here: the rate must equal the model's own and there
        // must be one channel.
        if (audio.sample_rate_hz != rate || audio.channels != 1) {
            return std::unexpected(Error{Error::AudioShape{rate, audio.sample_rate_hz, audio.channels}});
        }
        profile_stage_end("validate_prepared_audio_shape", assets);
        const std::span<const float> window = registry::ctc_window_samples(audio);
        // The features are lent by reference, which holds because run_owners returns only after
        // the encoder has used them.
        return and_then(qwen3_asr_features(*host, window), [&](const QwenLogMel& features) {
            auto result = run_owners(request, host, features, adapter->value_or(nullptr), snapshot);
            profile_stage_end("execute_with_runtime_assets_total", assets);
            return result;
        });
    }

    // The encoder pass, then the decode, on the unified owner or on the split owners.
    std::expected<registry::TranscriptionResult, Error> run_owners(const registry::RequestExecutionPlan& request, const SharedQwen3AsrHost& host,
                                                                   const QwenLogMel& features, const lora::ResolvedAdapter& adapter,
                                                                   bool snapshot) const {
        const QwenProfileTimer total = profile_stage_start();
        const OwnerKey key = pools::runtime_owner_key<pools::NoExtras>(request.pack.source, request.lane);
        // The options are copied field by field, so a new request option reaches the decode only
        // when it is added here.
        registry::TranscriptionOptions options;
        options.language = request.options.language;
        options.word_timestamps = request.options.word_timestamps;
        options.hotwords = request.options.hotwords;
        options.hotword_boost = request.options.hotword_boost;
        // Counted with the same window function as the features, so the token budget and the
        // result describe the audio that was encoded.
        const std::uint64_t samples = registry::ctc_window_samples(request.audio).size();
        // Borrowed from the request, which outlives the decode because run_owners waits for its
        // result.
        const registry::DecoderStatePlan* plan = request.decoder_state_plan.get();
        // A success closes `stage`: the whole decode on the owners, or the serve batch's submission.
        auto finish = [&](std::expected<Qwen3AsrRequestResult, Error> decoded, const char* stage, const QwenProfileTimer& timer) {
            // Shared by all three routes, so text, words and stop reason are put into the
            // registry's result in one place.
            return transform_value(std::move(decoded), [&](Qwen3AsrRequestResult done) {
                auto result = registry::ctc_transcription_result(registry::CtcJobOutput{std::move(done.text), std::move(done.words), std::nullopt},
                                                                 samples, kQwen3AsrTraits);
                result.stop = registry::decode_stop_for_reason(done.stop_reason);
                profile_stage_end(stage, timer);
                return result;
            });
        };
        auto finish_decode = [&](std::expected<Qwen3AsrRequestResult, Error> decoded) {
            return finish(std::move(decoded), "decode_with_runtime_assets_total", total);
        };
        // A device request without an adapter may share batched decode steps with concurrent ones.
        const std::uint64_t max_batch = request.serve_batch.enabled ? request.serve_batch.width : 0;
        // A disabled batch is passed as width 0, so one number carries both the switch and the
        // size.
        const bool serve_batch = qwen3_asr_takes_serve_batch(max_batch, static_cast<bool>(adapter), snapshot, backend_of(request.placement.placement_class));
        // An adapter's pairs ride on the split decoder; the unified owner carries none.
        const Qwen3AsrLayoutInputs layout = qwen3_asr_layout_inputs(request.placement.placement_class, static_cast<bool>(adapter), snapshot);
        // The serve batch is tested first: a request that takes it never uses the unified owner,
        // even where the layout would allow it.
        if (!serve_batch && qwen3_asr_unified_layout(layout)) {
            // Both halves on the one owner, held until the decode replied; a failed half ends it.
            // Its encoder builds with the options the choice read, here on the request's thread.
            constexpr auto kUnified = actors::retire_policy_of(actors::ActorCallSite::Qwen3AsrUnifiedOwner);
            Qwen3AsrOwnerInputs inputs = owner_inputs(request, host, nullptr);
            inputs.encoder_options = layout.gpu_options;
            // The GPU options go into the key as well as the inputs, so a pooled owner is found
            // again only under the options its encoder was built with.
            auto checkout = checkout_exclusive_owner_qwen3_unified(unified_, pools::with_stage_runners(key, layout.gpu_options), builds_, std::move(inputs));
            // `held` spans both jobs, so no other request can use this owner between the encode
            // and the decode.
            return and_then(std::move(checkout), [&](auto&& held) {
                auto encoded = run_on<QwenAudioEncoderOutput>(held.owner(), "unified-audio-encoder", kUnified,
                                                              [&features](Qwen3AsrUnifiedOwner& owner) { return encode_on(owner, features); });
                return and_then(std::move(encoded), [&](QwenAudioEncoderOutput rows) {
                    // The decoder is already held here, so the stage is opened and closed at once;
                    // the profile has the same stage name as on the split route, with next to no
                    // time in it.
                    profile_stage_end("decoder_actor_checkout", profile_stage_start());
                    return finish_decode(run_on<Qwen3AsrRequestResult>(held.owner(), "decoder", kUnified, [&](Qwen3AsrUnifiedOwner& owner) {
                        return decode_on(*owner.host, owner.decoder, samples, std::move(rows), options, plan);
                    }));
                });
            });
        }
        constexpr auto kSplit = actors::retire_policy_of(actors::ActorCallSite::Qwen3AsrSplitOwner);
        // The encoder owner goes back (at the end of this statement) before the decode.
        auto encoded = and_then(checkout_exclusive_owner_qwen3_audio_encoder(encoders_, key, builds_, owner_inputs(request, host, nullptr)),
                                [&](auto&& held) {
                                    return run_on<QwenAudioEncoderOutput>(held.owner(), "audio-encoder", kSplit,
                                                                          [&features](Qwen3AsrEncoderOwner& owner) { return encode_on(owner, features); });
                                });
        // An encoder failure leaves before a decoder is checked out or a batch row is submitted.
        if (!encoded) return std::unexpected(std::move(encoded.error()));
        // Moves the encoder rows into the batch. This is a return, so the split decode below never
        // sees the moved-from value.
        if (serve_batch) return decode_in_serve_batch(request, host, samples, std::move(*encoded), options, plan, max_batch, finish);

        const QwenProfileTimer checkout_timer = profile_stage_start();
        const std::string fingerprint = adapter ? adapter->fingerprint : std::string();
        // The adapter's fingerprint is part of the key, so a decoder built with one adapter is not
        // handed to a request whose fingerprint differs. The encoder key has none, as the encoder
        // is built without an adapter.
        const DecoderKey decoder_key{key.execution_services, key.content_id, key.device, {fingerprint}};
        // Moves the encoder rows out of `encoded`, so this job can run only once.
        auto decode = [&](Qwen3AsrDecoderOwner& owner) {
            return decode_on(*owner.host, owner.decoder, samples, std::move(*encoded), options, plan);
        };
        auto decoder_checkout = checkout_exclusive_owner_qwen3_decoder(decoders_, decoder_key, builds_, owner_inputs(request, host, adapter));
        // A failed checkout skips the decode and passes through finish_decode unchanged, leaving
        // its stages open.
        return finish_decode(and_then(std::move(decoder_checkout), [&](auto&& held) {
            profile_stage_end("decoder_actor_checkout", checkout_timer);
            return run_on<Qwen3AsrRequestResult>(held.owner(), "decoder", kSplit, std::move(decode));
        }));
    }

    // One row of the Qwen serve batch; a busy batch is passed on for the registry to retry.
    template <class Finish>
    std::expected<registry::TranscriptionResult, Error> decode_in_serve_batch(const registry::RequestExecutionPlan& request, const SharedQwen3AsrHost& host,
                                                                              std::uint64_t samples, QwenAudioEncoderOutput encoded,
                                                                              const registry::TranscriptionOptions& options,
                                                                              const registry::DecoderStatePlan* plan, std::uint64_t max_batch,
                                                                              Finish& finish) const {
        const QwenProfileTimer timer = profile_stage_start();
        auto submitted = [&](std::expected<Qwen3AsrRequestResult, Error> decoded) { return finish(std::move(decoded), "serve_batch_submit", timer); };
        const auto placement = backend_of(request.placement.placement_class);
        // Gathers what the batch needs to find its lane and run this row. The thread count falls
        // back to 1 when the environment sets none, and the runtime identity is made with the
        // adapter-aware key function.
        Qwen3AsrServeBatchInputs inputs{qwen3_asr_serve_batch_prepared(host, request.pack.source, ggml_runtime::env_ggml_cpu_threads().value_or(1)),
                                        registry::runtime_cache_key_with_adapter(request, "qwen", request.placement.placement_class, request.pack.source).identity,
                                        request.pack.source.path(),
                                        placement,
                                        samples,
                                        execution::current_request_inputs().cancel_token,
                                        plan};
        auto batched = qwen3_asr_serve_batch_request(*host, inputs, std::move(encoded), options);
        // A request that cannot be turned into a batch row fails here, before it reaches a lane.
        if (!batched) return submitted(std::unexpected(std::move(batched.error())));
        auto decoded = run_qwen3_asr_serve_batch(lanes_, std::move(*batched), max_batch);
        // Busy means that the row was not decoded. It skips `submitted` and keeps its own error
        // type, which qwen3_asr_registry_error looks for; other batch failures become decode-loop
        // errors below.
        if (!decoded && decoded.error().busy) {
            return std::unexpected(Error{Error::ServeBatchPassthrough{std::move(decoded.error().message), decoded.error().queue_full}});
        }
        if (!decoded) return submitted(std::unexpected(Error{Error::GreedyDecodeLoop{std::move(decoded.error().message)}}));
        return submitted(std::move(*decoded));
    }

    // Runs `job` on the owner's actor; an actor failure is the role's ownership failure, a failed
    // job its own.
    template <class Output, class State, class Job>
    static std::expected<Output, Error> run_on(const actors::PinnedActorOwner<State>& owner, std::string_view role, actors::RetirePolicy policy,
                                               Job job) {
        // There are two layers of failure: the outer one says that the actor could not run the
        // job, the inner one is the job's own answer. Only the outer one is given the role name.
        auto result = transform_error(actors::call_pinned_actor(owner, std::move(job), policy),
                                      [&](const auto& error) { return Error{Error::RuntimeOwnership{role, error.to_string()}}; });
        // Unwraps the inner result, so callers see a single expected.
        return and_then(std::move(result), [](std::expected<Output, Error> done) { return done; });
    }

    // A template because the split encoder owner and the unified owner are different types that
    // both have `host` and `encoder`.
    template <class Owner>
    static std::expected<QwenAudioEncoderOutput, Error> encode_on(Owner& owner, const QwenLogMel& features) {
        return run_qwen3_asr_encoder(*owner.host, owner.encoder, features);
    }

    // Used by the split and the unified route alike; the serve batch does not come through here.
    static std::expected<Qwen3AsrRequestResult, Error> decode_on(const Qwen3AsrHostRuntime& host, qwen_decoder::QwenDecoderRuntime& decoder,
                                                                 std::uint64_t samples, QwenAudioEncoderOutput rows,
                                                                 const registry::TranscriptionOptions& options, const registry::DecoderStatePlan* plan) {
        auto result = decode_qwen3_asr_request(host, decoder, samples, std::move(rows), options, execution::current_request_inputs().cancel_token, plan);
        // Comes after the decode, which still needs the working set, and before the result is
        // looked at, so a decode that returned an error gives the memory back too.
        qwen_decoder::release_qwen_decoder_working_set(decoder);
        return result;
    }

    Qwen3AsrOwnerBuilds builds_;
    std::shared_ptr<registry::BuiltinPreparedRuntimeCache> prepared_;
    OwnerPool<Qwen3AsrEncoderOwner> encoders_;
    // Has a key type of its own because decoders also differ by adapter, where encoders do not.
    OwnerPool<Qwen3AsrDecoderOwner, DecoderKey> decoders_;
    // Keyed with the stage runner options on top of the plain owner key, as the checkout in
    // run_owners shows.
    OwnerPool<Qwen3AsrUnifiedOwner, Qwen3AsrUnifiedKey> unified_;
    Qwen3AsrAdapters adapters_;
    Qwen3AsrServeBatchLanes lanes_{registry::LaneResetLocking::Nested};
};

}  // namespace

registry::BuiltinExecutorPair new_qwen3_asr_executors() { return new_qwen3_asr_executors(default_qwen3_asr_owner_builds()); }

// Takes the builds from the caller, so owners can be constructed differently without touching the
// executor. make_shared is required here: start_session relies on the shared ownership it sets up.
registry::BuiltinExecutorPair new_qwen3_asr_executors(Qwen3AsrOwnerBuilds builds) {
    return registry::executor_pair(std::make_shared<Qwen3AsrExecutor>(std::move(builds)));
}

}  // namespace vestral::models::qwen
