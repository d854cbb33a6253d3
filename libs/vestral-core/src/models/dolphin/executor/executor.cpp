/*
 * Runs transcription requests on a runtime held by a pooled actor, and serves streaming sessions
 * through the same path. A request opens the pack, fetches its cached weights and metadata, brings
 * the audio to mono and checks out the owner for its key; a new owner is quoted, admitted and then
 * built. Recognition runs inside that owner's actor, and its text comes back with a duration taken
 * from the original audio. The owner pool and the weight cache are the state shared between
 * requests, and the release methods clear both.
 */
#include "models/dolphin/executor/executor.h"

#include <fmt/format.h>

#include "actors/call_pinned_actor.h"
#include "common/first_failure.h"
#include "audio/audio_buffer.h"
#include "execution/request_inputs.h"
#include "host_memory/host_state_admission.h"
#include "ggml_runtime/job_cancel.h"
#include "models/dolphin/executor/recognition.h"
#include "models/dolphin/runtime/weights.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/tensor_reader_open.h"
#include "pools/checkout_pinned_actor.h"
#include "pools/owner_pool_table.h"
#include "pools/runtime_owner_key.h"
#include "registry/adapterless_executor.h"
#include "registry/pack_handle.h"
#include "streaming/snapshot_family_session.h"

namespace vestral::models::dolphin {

namespace {

using registry::ExecutorBindingError;
using OwnerKey = pools::RuntimeOwnerKeyA;

constexpr const char* kOwnerName = "vestral-dolphin-runtime-owner";
constexpr std::uint32_t kSampleRate = 16000;

std::string stage_text(const host_memory::StageFailure& failure) { return failure.stage + ": " + failure.detail; }

// What an owner's actor holds: the runtime it built and the pack's metadata it reads per request.
struct DolphinOwner {
    host_memory::AdmittedHostReservation admission;  // declared first: released after the runtime
    std::unique_ptr<DolphinRuntime> runtime;
    ggml_runtime::GgufMetadata metadata;
    std::uint64_t retained_host_bytes = 0;
};
using Owner = actors::PinnedActorOwner<DolphinOwner>;

// Carries all that the build needs by value or shared ownership, so the build lambda captures
// nothing from the request. The shared pointer keeps the weights alive even if the cache drops
// them in the meantime.
struct OwnerQuote {
    host_memory::HostStateQuote host_state;
    std::uint64_t retained_bytes = 0;
    std::shared_ptr<const DolphinRuntimeWeights> weights;
    ggml_runtime::GgufMetadata metadata;
    ggml_runtime::GraphBackendKind placement;
};

// Must be owned by a shared_ptr, because start_session calls shared_from_this, which throws
// std::bad_weak_ptr otherwise.
class DolphinExecutor final : public registry::AdapterlessExecutor, public std::enable_shared_from_this<DolphinExecutor> {
public:
    DolphinExecutor() : owners_(pools::new_named_owner_pool<OwnerKey, Owner>(kOwnerName)) {}

    std::string_view executor_id() const override { return kDolphinExecutorId; }
    bool supports_phrase_bias() const override { return true; }
    std::expected<std::optional<registry::DecoderStatePlanner>, ExecutorBindingError> decoder_state_planner(const registry::AdapterRoute&) const override {
        return std::nullopt;
    }
    // Succeeds with a null plan, in line with the empty planner above: no decoder state is planned
    // for this executor.
    std::expected<registry::SharedDecoderStatePlan, ExecutorBindingError> plan_decoder_state(const registry::AdapterRoute&,
                                                                                            const registry::DecoderStatePlanRequest&) const override {
        return nullptr;
    }

    std::expected<registry::TranscriptionResult, ExecutorBindingError> execute(const registry::RequestExecutionPlan& request) const override {
        auto result = run(request);
        if (!result) return std::unexpected(failed(request.adapter_route.adapter_id, std::move(result.error())));
        return std::move(*result);
    }

    // Drops the cached weights as well as the pooled owners for the key. Owners hold their own
    // reference to the weights, so evicting the cache entry alone would not free the memory.
    void release_pack(std::string_view pack_content_key) override {
        registry::evict_cached_prepared_runtime(*weights_, pack_content_key);
        pools::release_content_owners(owners_.pool, pack_content_key);
    }
    void release_all() override {
        weights_->clear_cache();
        pools::clear_exclusive_owner_pool(owners_.pool);
    }

    std::string_view streaming_executor_id() const override { return kDolphinStreamingExecutorId; }
    std::expected<std::unique_ptr<registry::StreamingSession>, ExecutorBindingError> start_session(
        const registry::StreamingSessionRequest& request) const override {
        // The callback holds this reference, so the executor outlives a session that is still
        // using it. Each plan the session passes on goes through execute like an ordinary request.
        auto self = shared_from_this();
        return streaming::start_snapshot_family_session(
            {"dolphin", kDolphinStreamingExecutorId, kDolphinAdapterId, [self](const registry::RequestExecutionPlan& plan) { return self->execute(plan); }},
            request);
    }
    void streaming_release_all() override { release_all(); }

private:
    // Keeps the request_refused flag, so a caller can still tell a refused request from a failed
    // run.
    static ExecutorBindingError failed(std::string_view adapter_id, DolphinRequestFailure failure) {
        return {ExecutorBindingError::ExecutorFailed{kDolphinExecutorId, adapter_id, std::move(failure.message), failure.request_refused}};
    }

    // Preparation stops at the first failure, and the steps up to the checkout report through one
    // collector. Later steps dereference earlier results, such as *reader, inside their lambdas,
    // so a step must stay behind those it reads from.
    std::expected<registry::TranscriptionResult, DolphinRequestFailure> run(const registry::RequestExecutionPlan& request) const {
        const auto& source = request.pack.source;
        FirstFailure<std::string> run;
        const auto failure = [&run] { return std::unexpected(DolphinRequestFailure{std::move(run).failure().error()}); };
        auto reader = run.value([&] { return ggml_runtime::open_gguf_tensor_reader(source); }, prefixed("dolphin pack tensor reader failed: "));
        const std::string content_id = ggml_runtime::runtime_source_content_id(source);
        auto weights = run.value([&] { return dolphin_weights_for_pack(weights_, *reader, content_id); });
        auto metadata = run.value([&] { return ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits); },
                                  [](const auto& e) { return e.message; });
        auto mono = audio::audio_to_mono_at_rate(request.audio, kSampleRate);
        // Empty audio goes on to the front end, whose words for it depend on the pack's feature path.
        const bool empty = !mono && mono.error().kind == audio::AudioError::Kind::Empty;
        // Empty audio passes this test while mono still holds the error, so the sample span
        // further down has to test mono again before reading it.
        run.refuse_if(!mono && !empty, [] { return std::string("dolphin frontend failed: dolphin frontend requires finite 16 kHz mono f32 audio"); });
        // From here on metadata and weights are dereferenced without a check, also inside the
        // quote lambda, so a failed step has to return first.
        if (!run) return failure();
        const OwnerKey key = pools::runtime_owner_key<pools::NoExtras>(source, request.lane);
        const auto placement =
            request.placement.placement_class == registry::PlacementClass::Cpu ? ggml_runtime::GraphBackendKind::Cpu : ggml_runtime::GraphBackendKind::Gpu;
        // Quoted from the configuration before any thread or backend memory exists.
        auto quote = [&]() -> std::expected<OwnerQuote, std::string> {
            FirstFailure<std::string> quoting;
            auto scheme = quoting.value([&] { return parse_dolphin_language_scheme(*metadata); });
            auto config = quoting.value(
                [&] {
                    // Gives the config reader the element count of a named tensor, or nothing if
                    // the pack lacks it, so that sizes can be taken from the tensors as well as
                    // the metadata.
                    return read_dolphin_config(*metadata, [&](std::string_view n) -> std::optional<std::uint64_t> {
                        if (auto v = lookup_dolphin_f32_tensor(**weights, n)) return v->size();
                        return std::nullopt;
                    });
                },
                prefixed("dolphin runtime metadata contract failed: "));
            auto bytes = quoting.value([&] { return quote_dolphin_prepared_runtime(*config, *scheme); });
            auto host = quoting.value([&] { return host_memory::new_host_state_quote(fmt::format("dolphin-prepared-runtime:{}", content_id), bytes->first, bytes->second); },
                                      stage_text);
            return std::move(quoting).result([&] { return OwnerQuote{std::move(*host), bytes->second, *weights, *metadata, placement}; });
        };
        // Admitted at the quote before the build, then held at the larger of the quote and the measure.
        auto build = [](OwnerQuote q) -> std::expected<DolphinOwner, std::string> {
            auto build_measure = [&]() -> std::expected<host_memory::MeasuredHostState<std::unique_ptr<DolphinRuntime>>, std::string> {
                // The weights are moved, but the metadata is passed as it stands because the
                // finished owner takes it below.
                auto runtime = build_dolphin_runtime(std::move(q.weights), q.metadata, q.placement);
                if (!runtime) return std::unexpected(std::move(runtime.error()));
                // Uses capacity rather than size, since that is what the vectors have allocated.
                // The count covers these two arrays only, and the quote acts as a floor: a measure
                // of 10 KB against a quote of 50 KB is held as 50 KB.
                const std::uint64_t measured = (*runtime)->encoder->blocks.capacity() * sizeof(DolphinEncoderBlock) +
                                               (*runtime)->decoder->layers.capacity() * sizeof(DolphinDecoderLayer);
                return host_memory::MeasuredHostState<std::unique_ptr<DolphinRuntime>>{
                    std::move(*runtime), std::max(measured, q.host_state.peak_bytes), std::max(measured, q.host_state.retained_bytes)};
            };
            // The build's own admissions join this claim's cohort instead of waiting for it.
            execution::ProvisionalCohortGuard cohort;
            auto owner = host_memory::admit_measured_host_state(q.host_state, build_measure, stage_text, host_memory::HostAdmissionClock::system());
            if (!owner) return std::unexpected(std::move(owner.error()));
            // Copied out before the admission is moved into the owner.
            const std::uint64_t retained = owner->admission.admitted_retained;
            return DolphinOwner{std::move(owner->admission), std::move(owner->state), std::move(q.metadata), retained};
        };
        auto wrap = [](execution::PinnedRuntimeActorError e) { return e.to_string(); };
        // Gets the owner for this key, with quote and build supplied for the case where one must
        // be made. The checkout stays in scope until the method returns, so it covers the whole
        // actor call.
        auto checkout = run.value([&] { return pools::checkout_pinned_actor(owners_, key, std::nullopt, quote, build, wrap); });
        if (!run) return failure();
        // Fetched before entering the actor, whose work polls this same token through the callback
        // to notice a cancelled request.
        const ggml_runtime::JobCancelToken control = execution::current_request_inputs().cancel_token;
        const std::span<const float> samples = mono ? audio::audio_samples_slice(*mono) : std::span<const float>{};
        auto recognised = actors::call_pinned_actor(checkout->owner(), [&](DolphinOwner& owner) {
            return execute_dolphin_request(*owner.runtime, owner.metadata, samples, 0.0f, request.options.language, request.options.hotwords,
                                           [&control] { return ggml_runtime::cancel_requested(control); }, nullptr);
        });
        // Two layers of failure: the outer one means the actor call itself did not complete, the
        // inner one comes from recognition and is passed on unchanged with its refusal flag.
        if (!recognised) return std::unexpected(DolphinRequestFailure{recognised.error().to_string()});
        if (!*recognised) return std::unexpected(std::move(recognised->error()));
        registry::TranscriptionResult out;
        out.text = (*recognised)->text;
        out.language = (*recognised)->language;
        // A rate or channel count of 0 is replaced by 1 so the divisions below stay defined. The
        // duration uses the request's own samples, not the resampled mono: 96000 samples in 2
        // channels at 48000 Hz are 48000 frames, or 1 second.
        const float rate = request.audio.sample_rate_hz == 0 ? 1.0f : static_cast<float>(request.audio.sample_rate_hz);
        const std::uint16_t channels = request.audio.channels == 0 ? 1 : request.audio.channels;
        const float duration = static_cast<float>(audio::audio_samples_slice(request.audio.samples).size() / channels) / rate;
        // The whole clip becomes one segment; empty text gives a result with no segments.
        if (!out.text.empty()) out.segments.push_back({.start = 0, .end = duration, .text = out.text});
        return out;
    }

    pools::OwnerPoolHandle<OwnerKey, Owner> owners_;
    std::shared_ptr<DolphinWeightCache> weights_ = new_dolphin_weight_cache();
};

}  // namespace

// A single instance is handed over for both roles, so streaming sessions and whole requests share
// one owner pool and one weight cache.
registry::BuiltinExecutorPair new_dolphin_executors() { return registry::executor_pair(std::make_shared<DolphinExecutor>()); }

}  // namespace vestral::models::dolphin
