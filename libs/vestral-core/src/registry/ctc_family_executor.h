#pragma once
// The executor of the families that plan no decoder state (the three CTC families, Parakeet TDT,
// the Zipformer transducer, and FunASR-Nano, whose decoder sizes its cache per request): a pool of
// prepared runtimes, each on its own pinned actor. A request
// checks an owner out, runs the family's decode job on the owner's actor with an owned copy of
// the window's samples and turns the decoded text into one segment. The family supplies its pool
// key, its runtime build and its jobs; the rest is the same for all six.
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actors/call_pinned_actor.h"
#include "execution/native_execution_scope.h"
#include "execution/thread_hint.h"
#include "host_memory/host_state_admission.h"
#include "pools/checkout_pinned_actor.h"
#include "pools/runtime_owner_key.h"
#include "registry/executor_interface.h"
#include "registry/executor_planner.h"

namespace vestral::arch {
struct BuiltinRegistryError;
}  // namespace vestral::arch

namespace vestral::registry {

// How the six families differ besides their pool and jobs.
struct CtcFamilyTraits {
    std::string_view executor_id;
    std::string_view streaming_executor_id;
    std::string_view streaming_family;  // its live sessions' row; none: live sessions are refused
    bool phrase_bias = false;           // answers supports_phrase_bias
    bool passes_phrase_bias = false;    // hands the request's list to the job
    bool language = false;              // hands the requested language over and reports the decoded one
    bool word_timings = false;          // the segment carries the job's word timings
    bool batch_release_clears = true;   // batch release_all drops the idle owners (else does nothing)
    bool job_handle = false;            // the job receives the session context's shared handle
    bool refuses_phrase_bias = false;   // the Zipformer's: any list, an empty one too
    bool strips_partial_tags = false;   // partial text loses its "<|...|>" tags
    // When set, a request routed through another adapter is refused before anything else, in the
    // family's words: "{family} ggml executor requires adapter '{adapter}', got '{...}'".
    struct AdapterRequirement {
        std::string_view family, adapter;
    };
    std::optional<AdapterRequirement> required_adapter;
};

inline constexpr CtcFamilyTraits kSenseVoiceTraits{.executor_id = "sensevoice.ggml-executor.v0",
                                                   .streaming_executor_id = "sensevoice-ggml-snapshot-streaming-executor-v1",
                                                   .streaming_family = "sensevoice",
                                                   .phrase_bias = true,
                                                   .passes_phrase_bias = true,
                                                   .language = true,
                                                   .strips_partial_tags = true};
inline constexpr CtcFamilyTraits kParakeetCtcTraits{.executor_id = "parakeet-ctc.ggml-executor.v0",
                                                    .streaming_executor_id = "parakeet-ctc-ggml-snapshot-streaming-executor-v1",
                                                    .streaming_family = "parakeet-ctc",
                                                    .phrase_bias = true,
                                                    .passes_phrase_bias = true,
                                                    .word_timings = true,
                                                    .batch_release_clears = false};
inline constexpr CtcFamilyTraits kWav2Vec2CtcTraits{.executor_id = "wav2vec2-ctc.ggml-executor.v0",
                                                    .streaming_executor_id = "wav2vec2-ctc-ggml-snapshot-streaming-executor-v1",
                                                    .streaming_family = "wav2vec2-ctc",
                                                    .phrase_bias = true,
                                                    .passes_phrase_bias = true,
                                                    .word_timings = true};
inline constexpr CtcFamilyTraits kGraniteSpeechTraits{.executor_id = "granite-speech.ggml-executor.v0",
                                                     .streaming_executor_id = "granite-speech-ggml-snapshot-streaming-executor-v1",
                                                     .streaming_family = "granite-speech",
                                                     .phrase_bias = true,
                                                     .passes_phrase_bias = true,
                                                     .required_adapter = {{"granite-speech", "ggml-family-granite-speech-runtime-v1"}}};
inline constexpr CtcFamilyTraits kParakeetTdtTraits{.executor_id = "parakeet-tdt.ggml-executor.v0",
                                                    .streaming_executor_id = "parakeet-tdt-ggml-redecode-streaming-executor-v1",
                                                    .streaming_family = "parakeet-tdt",
                                                    .word_timings = true,
                                                    .batch_release_clears = false,
                                                    .job_handle = true};
inline constexpr CtcFamilyTraits kZipformerTraits{.executor_id = "xasr-zipformer.ggml-executor.v0",
                                                  .streaming_executor_id = "xasr-zipformer.ggml-streaming-executor.v0",
                                                  .streaming_family = "xasr-zipformer",
                                                  .word_timings = true,
                                                  .batch_release_clears = false,
                                                  .job_handle = true,
                                                  .refuses_phrase_bias = true};

inline constexpr std::string_view kZipformerPhraseBiasReason = "xasr-zipformer phrase bias is not supported";

// What a decode job receives on the owner's actor.
struct CtcJobInput {
    std::vector<float> samples;
    std::uint16_t channels = 1;  // 0 and 1 mean mono; more are interleaved
    std::optional<std::vector<std::string>> phrase_bias;
    std::optional<float> hotword_boost;  // the phrases' weight; none: the family's default
    std::optional<execution::ReceiptScopeHandles> receipt_recorder;
    bool word_timestamps = false;
    std::optional<std::string> language;
    std::shared_ptr<void> job_handle;
    SharedDecoderStatePlan decoder_state_plan;  // the request's, for a family that sizes a cache per request
    std::vector<decoding::AlignmentWord> align_words;  // the align job's words
};

struct CtcJobOutput {
    std::string text;
    std::vector<config::WordTimestamp> words;  // dropped with an empty text
    std::optional<std::string> language;       // reported only by the families that pass one
    DecodeStop stop{};                         // how a family's token decode ended
};

// The per-frame partial decode's result; the streaming driver reads it.
struct CtcPartialResult {
    std::string text;
    bool operator==(const CtcPartialResult&) const = default;
};

// A family's quote of a runtime not built yet: the host bytes it keeps and, for a family that
// hands it on, what the quote opened (its own record: the pack's tensor reader, the checked
// configuration), which the build takes over rather than opening the pack again. A family whose
// runtime is admitted under host memory quotes its host state instead.
struct CtcFamilyQuote {
    CtcFamilyQuote(std::uint64_t bytes, std::shared_ptr<void> what_opened = nullptr) : retained_bytes(bytes), opened(std::move(what_opened)) {}
    CtcFamilyQuote(host_memory::HostStateQuote host, std::shared_ptr<void> what_opened = nullptr)
        : retained_bytes(host.retained_bytes), opened(std::move(what_opened)), host_state(std::move(host)) {}
    std::uint64_t retained_bytes = 0;
    std::shared_ptr<void> opened;
    std::optional<host_memory::HostStateQuote> host_state;
};

// The quote as the pool carries it to the build on the actor.
struct CtcRuntimeQuote {
    std::uint64_t retained_bytes = 0;
    PackHandle pack;
    ExecutionPlacement placement;
    std::shared_ptr<void> opened;
    std::optional<host_memory::HostStateQuote> host_state;
};

// A runtime that keeps its own host admission and reports the bytes it settled on to its pool.
template <class Runtime>
concept KeepsHostAdmission = requires(Runtime& runtime) {
    { runtime.admission } -> std::same_as<host_memory::AdmittedHostReservation&>;
    { runtime.retained_host_bytes } -> std::same_as<std::uint64_t&>;
};

// Builds a runtime under host admission: the quote is reserved, the runtime built and measured,
// and the reservation reconciled with the larger of the quoted and measured retained bytes, which
// the runtime keeps. Every failure is text.
template <KeepsHostAdmission Runtime, class Build, class Measure>
std::expected<Runtime, std::string> build_host_admitted_ctc_runtime(const host_memory::HostStateQuote& quote, Build&& build, Measure&& measure) {
    execution::ProvisionalCohortGuard cohort;  // the build's own claims join its reservation's cohort
    auto admitted = host_memory::admit_measured_runtime(
        quote, build, measure, [](std::string text) { return text; },
        [](const ggml_runtime::StageFailure& failure) { return failure.stage + ": " + failure.detail; });
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    Runtime runtime = std::move(admitted->state);
    runtime.retained_host_bytes = admitted->admission.admitted_retained;
    runtime.admission = std::move(admitted->admission);
    return runtime;
}

// A decode job's failure. One that poisoned its runtime (a lost device, a poisoned graph) retires
// the owner's actor, so the pool never lends that runtime again.
// A bare text is the engine's failure.
struct CtcJobError {
    CtcJobError(std::string text, bool poisoned = false, bool refused = false)
        : message(std::move(text)), runtime_poisoned(poisoned), request_refused(refused) {}
    std::string message;
    bool runtime_poisoned;
    bool request_refused;  // the request asked for what cannot be done (too little audio to align, hot words)
};
inline bool poisons_runtime(const CtcJobError& error) { return error.runtime_poisoned; }

// A decode policy's refusal as a job error: hot words it cannot take are the request's fault.
CtcJobError ctc_policy_job_error(const arch::BuiltinRegistryError& error);

template <class Key, class Runtime>
class CtcFamilyExecutor;

template <class Key, class Runtime>
struct CtcFamilyJobs {
    using Error = std::string;
    // The pool key of a request; the Zipformer's is built for its execution lane.
    std::function<Key(const RequestExecutionPlan&)> owner_key;
    // Both see the request's key, so what the key decides reaches the quote and the build; the
    // build receives what the quote opened.
    std::function<std::expected<CtcFamilyQuote, Error>(const Key&, const RequestExecutionPlan&)> quote;
    std::function<std::expected<Runtime, Error>(const Key&, PackHandle, ExecutionPlacement, std::shared_ptr<void>)> build;  // on the new actor
    // The retained host bytes measured on a runtime just built, for a runtime that keeps its host
    // admission and a quote of its host state: the build is then admitted against that quote.
    // None: the build runs unadmitted and the quote alone weighs the owner.
    std::function<std::expected<std::uint64_t, Error>(const Runtime&)> measure_retained;
    std::function<std::expected<CtcJobOutput, CtcJobError>(Runtime&, CtcJobInput)> decode;
    std::function<std::expected<CtcPartialResult, CtcJobError>(Runtime&, CtcJobInput)> partial;
    // The forced alignment of the input's words on its samples; none: the family does not align.
    std::function<std::expected<decoding::WordAlignment, CtcJobError>(Runtime&, CtcJobInput)> align;
    // A family whose decoder sizes a cache per request declares it and plans it here; none: no state.
    std::vector<DecoderStateComponent> decoder_states;
    std::function<std::expected<SharedDecoderStatePlan, ExecutorBindingError>(const AdapterRoute&, const DecoderStatePlanRequest&)>
        plan_decoder_state;
    // Starts a live session whose decodes run on this executor; none: live sessions are refused.
    std::function<std::expected<std::unique_ptr<StreamingSession>, ExecutorBindingError>(
        std::shared_ptr<const CtcFamilyExecutor<Key, Runtime>>, const StreamingSessionRequest&)>
        start_session;
    // Starts the stream of a transducer family's live session instead; none: sessions are workers.
    std::function<std::expected<std::unique_ptr<streaming::TransducerStream>, ExecutorBindingError>(
        std::shared_ptr<const CtcFamilyExecutor<Key, Runtime>>, const StreamingSessionRequest&)>
        start_transducer_stream;
};

// Non-template pieces shared by every instance.
// The pool key of a family whose runtimes differ by pack and execution lane alone.
pools::RuntimeOwnerKeyA pack_lane_owner_key(const RequestExecutionPlan& plan);
std::span<const float> ctc_window_samples(const audio::AudioBuffer& audio);
TranscriptionResult ctc_transcription_result(CtcJobOutput output, std::size_t window_samples, const CtcFamilyTraits& traits);
// The Zipformer's refusals, in their order; none for the other families or a request it takes.
std::optional<ExecutorBindingError> ctc_request_refusal(const CtcFamilyTraits& traits, const RequestExecutionPlan& request);
// The text without its rich-transcription tags, wherever they stand (a window of several utterances
// carries a set for each), trimmed.
std::string strip_rich_tags(std::string_view text);

template <class Key, class Runtime>
class CtcFamilyExecutor final : public BuiltinExecutor,
                                public BuiltinStreamingExecutor,
                                public std::enable_shared_from_this<CtcFamilyExecutor<Key, Runtime>> {
public:
    using Owner = actors::PinnedActorOwner<Runtime>;
    using PoolHandle = pools::OwnerPoolHandle<Key, Owner>;

    CtcFamilyExecutor(const CtcFamilyTraits& traits, PoolHandle pool, CtcFamilyJobs<Key, Runtime> jobs)
        : traits_(traits), pool_(std::move(pool)), jobs_(std::move(jobs)) {}

    std::string_view executor_id() const override { return traits_.executor_id; }
    AdapterBindingStrategy adapter_binding_strategy() const override { return AdapterBindingStrategy::None; }
    std::expected<AdapterBindingStrategy, ExecutorBindingError> resolve_adapter_binding(const AdapterRoute&) const override {
        return AdapterBindingStrategy::None;
    }
    bool supports_phrase_bias() const override { return traits_.phrase_bias; }
    bool supports_forced_alignment() const override { return static_cast<bool>(jobs_.align); }
    std::expected<std::optional<DecoderStatePlanner>, ExecutorBindingError> decoder_state_planner(
        const AdapterRoute& route) const override {
        if (!jobs_.plan_decoder_state) return std::nullopt;
        return executor_decoder_state_planner(*this, route, route.model_family, jobs_.decoder_states);
    }
    std::expected<SharedDecoderStatePlan, ExecutorBindingError> plan_decoder_state(const AdapterRoute& route,
                                                                                   const DecoderStatePlanRequest& request) const override {
        if (!jobs_.plan_decoder_state) return nullptr;
        return jobs_.plan_decoder_state(route, request);
    }

    std::expected<TranscriptionResult, ExecutorBindingError> execute(const RequestExecutionPlan& request) const override {
        if (auto refused = ctc_request_refusal(traits_, request)) return std::unexpected(std::move(*refused));
        const std::span<const float> window = ctc_window_samples(request.audio);
        if (request.options.forced_alignment_words && jobs_.align) {
            PendingJobInput pending = job_input(request, window);
            pending.input.align_words = *request.options.forced_alignment_words;
            auto aligned = run_on_owner(request, std::move(pending), jobs_.align);
            if (!aligned) return std::unexpected(std::move(aligned.error()));
            TranscriptionResult result;
            result.word_alignment = std::move(*aligned);
            return result;
        }
        auto output = run_on_owner(request, job_input(request, window), jobs_.decode);
        if (!output) return std::unexpected(std::move(output.error()));
        return ctc_transcription_result(std::move(*output), window.size(), traits_);
    }

    // The per-frame partial decode of a streaming session: no segment, the job's result as it is.
    std::expected<CtcPartialResult, ExecutorBindingError> partial_decode(const RequestExecutionPlan& request) const {
        auto partial = run_on_owner(request, partial_job_input(request), jobs_.partial);
        if (partial && traits_.strips_partial_tags) partial->text = strip_rich_tags(partial->text);
        return partial;
    }

    void release_pack(std::string_view pack_content_key) override {
        pools::release_content_owners(pool_.pool, pack_content_key);
    }
    void release_all() override {
        if (traits_.batch_release_clears) pools::clear_exclusive_owner_pool(pool_.pool);
    }

    std::string_view streaming_executor_id() const override { return traits_.streaming_executor_id; }
    // A live session, started by the jobs' hook: the streaming layer sits above this one.
    std::expected<std::unique_ptr<StreamingSession>, ExecutorBindingError> start_session(
        const StreamingSessionRequest& request) const override {
        if (jobs_.start_session) return jobs_.start_session(this->shared_from_this(), request);
        return std::unexpected(ExecutorBindingError{ExecutorBindingError::ExecutorFailed{
            traits_.streaming_executor_id, request.adapter_route.adapter_id, "streaming sessions are not available in this build"}});
    }
    std::expected<std::unique_ptr<streaming::TransducerStream>, ExecutorBindingError> start_transducer_stream(
        const StreamingSessionRequest& request) const override {
        if (jobs_.start_transducer_stream) return jobs_.start_transducer_stream(this->shared_from_this(), request);
        return nullptr;
    }
    const CtcFamilyTraits& traits() const { return traits_; }
    void streaming_release_all() override { pools::clear_exclusive_owner_pool(pool_.pool); }

    using Checkout = pools::ExclusiveOwnerCheckout<Key, Owner>;
    // An owner for the request's key, idle or newly built, held until the checkout ends; a
    // failure is the named executor's.
    std::expected<Checkout, ExecutorBindingError> checkout_owner(const RequestExecutionPlan& request, std::string_view executor_id) const {
        Key key = jobs_.owner_key(request);
        auto quote_step = [&]() -> std::expected<CtcRuntimeQuote, std::string> {
            auto quoted = jobs_.quote(key, request);
            if (!quoted) return std::unexpected(std::move(quoted.error()));
            return CtcRuntimeQuote{quoted->retained_bytes, clone_pack_handle(request.pack), request.placement, std::move(quoted->opened),
                                   std::move(quoted->host_state)};
        };
        auto build = [build = jobs_.build, measure = jobs_.measure_retained, key](CtcRuntimeQuote quote) -> std::expected<Runtime, std::string> {
            auto build_runtime = [&] { return build(key, std::move(quote.pack), quote.placement, std::move(quote.opened)); };
            if constexpr (KeepsHostAdmission<Runtime>) {
                if (measure && quote.host_state) return build_host_admitted_ctc_runtime<Runtime>(*quote.host_state, build_runtime, measure);
            }
            return build_runtime();
        };
        auto wrap = [](execution::PinnedRuntimeActorError error) { return error.to_string(); };
        auto checkout = pools::checkout_pinned_actor(pool_, key, std::nullopt, quote_step, std::move(build), wrap);  // the quote reads `key`
        if (!checkout) {
            return std::unexpected(
                ExecutorBindingError{ExecutorBindingError::ExecutorFailed{executor_id, request.adapter_route.adapter_id, std::move(checkout.error())}});
        }
        return std::move(*checkout);
    }

    const PoolHandle& pool() const { return pool_; }

private:
    ExecutorBindingError failed(const RequestExecutionPlan& request, std::string reason, bool refused = false) const {
        return {ExecutorBindingError::ExecutorFailed{traits_.executor_id, request.adapter_route.adapter_id, std::move(reason), refused}};
    }

    void pass_phrase_bias(CtcJobInput& input, const RequestExecutionPlan& request) const {
        if (!traits_.passes_phrase_bias) return;
        input.phrase_bias = request.options.hotwords;
        input.hotword_boost = request.options.hotword_boost;
    }

    // The samples are copied only once an owner is checked out.
    struct PendingJobInput {
        CtcJobInput input;
        std::span<const float> window;
    };

    PendingJobInput job_input(const RequestExecutionPlan& request, std::span<const float> window) const {
        CtcJobInput input;
        input.channels = request.audio.channels;
        pass_phrase_bias(input, request);
        if (request.session_context) {
            input.receipt_recorder = request.session_context->receipt_recorder;
            if (traits_.job_handle) input.job_handle = request.session_context->job_handle;
        }
        if (traits_.language) input.language = request.options.language;
        input.word_timestamps = request.options.word_timestamps;
        if (!jobs_.decoder_states.empty()) input.decoder_state_plan = request.decoder_state_plan;
        return {std::move(input), window};
    }

    // Partial decodes get the samples and the phrase bias; SenseVoice also the language and the
    // receipt recorder.
    PendingJobInput partial_job_input(const RequestExecutionPlan& request) const {
        CtcJobInput input;
        input.channels = request.audio.channels;
        pass_phrase_bias(input, request);
        if (traits_.language) {
            input.language = request.options.language;
            if (request.session_context) input.receipt_recorder = request.session_context->receipt_recorder;
        }
        return {std::move(input), ctc_window_samples(request.audio)};
    }

    // Checks an owner out, runs `job` on its actor and maps every failure to ExecutorFailed.
    template <class Output>
    std::expected<Output, ExecutorBindingError> run_on_owner(
        const RequestExecutionPlan& request, PendingJobInput pending,
        const std::function<std::expected<Output, CtcJobError>(Runtime&, CtcJobInput)>& job) const {
        auto checkout = checkout_owner(request, traits_.executor_id);
        if (!checkout) return std::unexpected(std::move(checkout.error()));
        CtcJobInput input = std::move(pending.input);
        input.samples.assign(pending.window.begin(), pending.window.end());
        auto result = actors::call_pinned_actor(checkout->owner(), [&job, input = std::move(input)](Runtime& runtime) mutable {
            return job(runtime, std::move(input));
        });
        if (!result) return std::unexpected(failed(request, result.error().to_string()));
        if (!*result) return std::unexpected(failed(request, std::move(result->error().message), result->error().request_refused));
        return std::move(**result);
    }

    const CtcFamilyTraits& traits_;
    PoolHandle pool_;
    CtcFamilyJobs<Key, Runtime> jobs_;
};

// What a streaming session's per-frame closures are built from, once per session.
struct CtcSnapshotSession {
    TranscriptionOptions options;  // its thread hint is installed for each call
    AdapterRoute adapter_route;
    PackHandle pack;
    ExecutionPlacement placement;
    std::shared_ptr<const execution::NativeExecutionServices> services;
    execution::ExecutionLaneKey lane_key;
};

inline constexpr std::string_view kCtcFinalDecodeStatement =
    "per-frame CTC final decode has no independent cancel/pause surface; the live session ends when its caller drops it";
inline constexpr std::string_view kCtcPartialDecodeStatement =
    "per-frame CTC partial decode has no independent cancel/pause surface; the live session ends when its caller drops it";

// The thread's execution scope, request lane and thread hint for one closure call; all three
// are put back on every exit.
class CtcSnapshotCallScope {
public:
    explicit CtcSnapshotCallScope(const CtcSnapshotSession& session);

private:
    execution::PreviousNativeExecutionScope execution_scope_;
    execution::PreviousRequestLaneKey request_scope_;
    execution::ScopedThreadHint hint_;
};

// One snapshot's request: the session's state with the window, no prompt merge, no window cut
// and no decoder-state plan.
RequestExecutionPlan ctc_snapshot_plan(const CtcSnapshotSession& session, const audio::AudioBuffer& window);

template <class Result>
struct CtcSnapshotClosure {
    std::string_view statement;
    std::function<std::expected<Result, ExecutorBindingError>(const audio::AudioBuffer&)> call;
};

struct CtcSnapshotClosures {
    CtcSnapshotClosure<TranscriptionResult> final_decode;
    CtcSnapshotClosure<CtcPartialResult> partial_decode;
};

template <class Key, class Runtime>
CtcSnapshotClosures make_ctc_snapshot_closures(std::shared_ptr<const CtcFamilyExecutor<Key, Runtime>> executor,
                                               std::shared_ptr<const CtcSnapshotSession> session) {
    auto final_decode = [executor, session](const audio::AudioBuffer& window) -> std::expected<TranscriptionResult, ExecutorBindingError> {
        CtcSnapshotCallScope scope(*session);
        auto result = executor->execute(ctc_snapshot_plan(*session, window));
        if (result) result->decode_detail.reset();
        return result;
    };
    auto partial_decode = [executor, session](const audio::AudioBuffer& window) {
        CtcSnapshotCallScope scope(*session);
        return executor->partial_decode(ctc_snapshot_plan(*session, window));
    };
    return {{kCtcFinalDecodeStatement, std::move(final_decode)}, {kCtcPartialDecodeStatement, std::move(partial_decode)}};
}

template <class Key, class Runtime>
BuiltinExecutorPair make_ctc_family_executor(const CtcFamilyTraits& traits, pools::OwnerPoolHandle<Key, actors::PinnedActorOwner<Runtime>> pool,
                                             CtcFamilyJobs<Key, Runtime> jobs) {
    return executor_pair(std::make_shared<CtcFamilyExecutor<Key, Runtime>>(traits, std::move(pool), std::move(jobs)));
}

}  // namespace vestral::registry
