#include "models/moonshine/executor.h"

#include <fmt/format.h>

#include <utility>

#include "actors/call_pinned_actor.h"
#include "ggml_runtime/runner_options.h"
#include "ggml_runtime/thread_graph_state.h"
#include "memory_admission/device_lane.h"
#include "models/moonshine/adapters.h"
#include "models/moonshine/decoder_state_plan.h"
#include "models/moonshine/owner_runtime.h"
#include "models/moonshine/prepared_cache.h"
#include "models/moonshine/runner_options.h"
#include "models/moonshine/serve_batch_route.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "pools/checkout_pinned_actor.h"
#include "pools/owner_pool_table.h"
#include "pools/runtime_owner_key.h"
#include "registry/executor_planner.h"
#include "registry/pack_handle.h"
#include "registry/snapshot_request.h"
#include "streaming/snapshot_family_session.h"

namespace vestral::models::moonshine {

namespace {

using registry::ExecutorBindingError;
// The extras: the adapter's identity hashes and whether there is one.
using OwnerKey = pools::RuntimeOwnerKeyF;
using Owner = actors::PinnedActorOwner<MoonshineOwnerRuntime>;
using XE = MoonshineExecutorError;

constexpr std::string_view kStreamingExecutorId = "moonshine-ggml-snapshot-streaming-executor-v1";
// On the CPU a request takes the split route: its encoder runs on an encoder owner, its decoder on
// a decoder owner, each with a runtime of its own half. A request pinned to an accelerator runs
// both halves on one unified owner, whose one runner holds the pack's weights once.
constexpr const char* kEncoderOwnerName = "vestral-moonshine-encoder-owner";
constexpr const char* kDecoderOwnerName = "vestral-moonshine-decoder-owner";
constexpr const char* kUnifiedOwnerName = "vestral-moonshine-unified-gpu-owner";
constexpr float kPhraseWeight = 2.0f;
const registry::DecoderStateComponent kStates[] = {{kMoonshineSelfKvState, registry::DecoderStateKind::SelfAttentionKv},
                                                   {kMoonshineCrossKvState, registry::DecoderStateKind::CrossAttentionKv}};

struct OwnerQuote {
    std::uint64_t retained_bytes = 0;
    registry::PackHandle pack;
    lora::ResolvedAdapter adapter;
    std::shared_ptr<const MoonshinePreparedRuntime> prepared;
};

class MoonshineExecutor final : public registry::BuiltinExecutor,
                                public registry::BuiltinStreamingExecutor,
                                public std::enable_shared_from_this<MoonshineExecutor> {
public:
    MoonshineExecutor()
        : encoders_(pools::new_owner_pool<OwnerKey, Owner>(*pools::owner_pool_row(kEncoderOwnerName), pools::available_memory_budget())),
          decoders_(pools::new_owner_pool<OwnerKey, Owner>(*pools::owner_pool_row(kDecoderOwnerName), pools::available_memory_budget())),
          unified_(pools::new_owner_pool<OwnerKey, Owner>(*pools::owner_pool_row(kUnifiedOwnerName), pools::available_memory_budget())) {}

    std::string_view executor_id() const override { return kMoonshineExecutorId; }
    registry::AdapterBindingStrategy adapter_binding_strategy() const override { return registry::AdapterBindingStrategy::MoonshineLora; }
    std::expected<registry::AdapterBindingStrategy, ExecutorBindingError> resolve_adapter_binding(const registry::AdapterRoute&) const override {
        return registry::AdapterBindingStrategy::MoonshineLora;
    }
    bool supports_phrase_bias() const override { return true; }

    std::expected<std::optional<registry::DecoderStatePlanner>, ExecutorBindingError> decoder_state_planner(
        const registry::AdapterRoute& route) const override {
        return registry::executor_decoder_state_planner(*this, route, "moonshine", {std::begin(kStates), std::end(kStates)});
    }

    std::expected<registry::SharedDecoderStatePlan, ExecutorBindingError> plan_decoder_state(
        const registry::AdapterRoute& route, const registry::DecoderStatePlanRequest& request) const override {
        if (request.pack == nullptr) return std::unexpected(failed(route.adapter_id, "decoder-state planning requires a pack"));
        const auto& source = request.pack->source;
        auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
        if (!metadata) return std::unexpected(failed(route.adapter_id, metadata.error().message));
        auto planned = plan_moonshine_decoder_state(*metadata, request.invocation, request.envelope);
        if (!planned) return std::unexpected(ExecutorBindingError{std::move(planned.error())});
        return std::make_shared<const registry::DecoderStatePlan>(
            registry::DecoderStatePlan{{std::begin(kStates), std::end(kStates)}, request.envelope, std::move(*planned)});
    }

    std::expected<registry::TranscriptionResult, ExecutorBindingError> execute(const registry::RequestExecutionPlan& request) const override {
        auto result = run(request);
        if (!result) return std::unexpected(map_moonshine_executor_error(result.error(), request.adapter_route.adapter_id));
        return std::move(*result);
    }

    void release_pack(std::string_view pack_content_key) override {
        registry::evict_cached_prepared_runtime(*prepared_, pack_content_key);
        pools::release_content_owners(encoders_.pool, pack_content_key);
        pools::release_content_owners(decoders_.pool, pack_content_key);
        pools::release_content_owners(unified_.pool, pack_content_key);
        adapters_->clear();
        lanes_.reset();
    }
    void release_all() override {
        lanes_.reset();
        prepared_->clear_cache();
        pools::clear_exclusive_owner_pool(encoders_.pool);
        pools::clear_exclusive_owner_pool(decoders_.pool);
        pools::clear_exclusive_owner_pool(unified_.pool);
        adapters_->clear();
    }

    std::string_view streaming_executor_id() const override { return kStreamingExecutorId; }
    std::expected<std::unique_ptr<registry::StreamingSession>, ExecutorBindingError> start_session(
        const registry::StreamingSessionRequest& request) const override {
        // Each snapshot re-decodes the audio heard so far as one request of this executor.
        auto self = shared_from_this();
        auto worker = streaming::start_snapshot_family_session(
            {"moonshine", kStreamingExecutorId, kMoonshineAdapterId, [self](const registry::RequestExecutionPlan& plan) { return self->execute(plan); }},
            request);
        if (!worker) return std::unexpected(std::move(worker.error()));
        return std::move(*worker);
    }
    void streaming_release_all() override { release_all(); }

private:
    static ExecutorBindingError failed(std::string_view adapter_id, std::string reason) {
        return {ExecutorBindingError::ExecutorFailed{kMoonshineExecutorId, adapter_id, std::move(reason)}};
    }

    std::expected<registry::TranscriptionResult, XE> run(const registry::RequestExecutionPlan& request) const {
        if (request.adapter_route.adapter_id != kMoonshineAdapterId) {
            return std::unexpected(XE{XE::Kind::AdapterMismatch, std::string(request.adapter_route.adapter_id)});
        }
        // Only a session's requests carry a plan; theirs must fit before any other work.
        if (request.decoder_state_plan) {
            const auto& planned = request.decoder_state_plan->planned;
            if (auto kv = resolve_moonshine_kv_plan(planned ? &*planned : nullptr); !kv) return std::unexpected(XE{XE::Kind::Decoder, kv.error().to_string()});
        }
        const std::uint32_t rate = request.audio.sample_rate_hz == 0 ? 1 : request.audio.sample_rate_hz;
        const std::uint16_t channels = request.audio.channels == 0 ? 1 : request.audio.channels;
        const float duration = static_cast<float>(audio::audio_samples_slice(request.audio.samples).size() / channels) / static_cast<float>(rate);
        MoonshineOwnerRequest job{request.audio, {request.options.word_timestamps, duration, std::nullopt}};
        if (request.options.hotwords) {
            std::vector<decoding::BiasPhrase> phrases;
            for (const std::string& text : *request.options.hotwords) phrases.push_back({text, request.options.hotword_boost.value_or(kPhraseWeight)});
            job.decode.phrases = std::move(phrases);
        }
        // Fail-closed: a named adapter that cannot be applied refuses the request.
        auto adapter = adapters_->resolve_for(request.pack.source);
        if (!adapter) return std::unexpected(XE{XE::Kind::AdapterRejected, std::move(adapter.error())});
        pools::TwoValuesOneChoice extras;
        if (*adapter) {
            std::tie(extras.first, extras.second) = moonshine_adapter_key(***adapter);
            extras.choice = 1;
        }
        std::optional<execution::ExecutionLaneKey> lane;
        if (request.session_context) lane = request.session_context->execution_lane;
        // The host model is the cache's, shared by every owner and lane of the pack.
        auto prepared = moonshine_prepared_runtime_for_pack(prepared_, request.pack.source, request.pack.index);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        const OwnerKey key = pools::runtime_owner_key(request.pack.source, lane.value_or(execution::ExecutionLaneKey{}), extras);
        const ggml_runtime::JobCancelToken control = ggml_runtime::job_cancel_thread_local();
        // A device request without an adapter may share a decoder with concurrent requests.
        const registry::PlacementClass placement = request.placement.placement_class;
        const ggml_runtime::GraphBackendKind encoder_placement = placement == registry::PlacementClass::Cpu     ? ggml_runtime::GraphBackendKind::Cpu
                                                                 : placement == registry::PlacementClass::Metal ? ggml_runtime::GraphBackendKind::Metal
                                                                                                                : ggml_runtime::GraphBackendKind::Gpu;
        const ggml_runtime::GraphRunnerOptions decoder_options = moonshine_decoder_runner_options_for_lane(encoder_placement);
        const ggml_runtime::GraphBackendKind decoder_placement = decoder_options.backend_kind;
        const std::uint64_t capacity = request.serve_batch.width;
        const bool serve_batch = request.serve_batch.enabled && capacity >= 2 && decoder_placement != ggml_runtime::GraphBackendKind::Cpu && !*adapter;
        if (unified_topology(encoder_placement, decoder_options, adapter->has_value(), serve_batch)) {
            auto decoded = on_owner(unified_, key, "unified-runtime", MoonshineStages::Both, request, *adapter, *prepared,
                                    [&](MoonshineOwnerRuntime& owner) { return run_moonshine_owner_request(owner, job, control); });
            if (!decoded) return std::unexpected(std::move(decoded.error()));
            return moonshine_transcript(std::move(*decoded), duration);
        }
        auto encoded = on_owner(encoders_, key, "encoder", MoonshineStages::Encoder, request, *adapter, *prepared,
                                [&job](MoonshineOwnerRuntime& owner) { return encode_moonshine_owner_request(owner, job.audio); });
        if (!encoded) return std::unexpected(std::move(encoded.error()));
        std::expected<MoonshineGreedyResult, XE> result;
        if (serve_batch) {
            auto model = std::make_shared<const MoonshineServeBatchModel>(
                MoonshineServeBatchModel{registry::clone_runtime_source(request.pack.source), (*prepared)->geometry, (*prepared)->tokenizer});
            std::string identity = registry::runtime_cache_key_with_adapter(request, "moonshine", placement, request.pack.source).identity;
            auto batched = moonshine_serve_batch_request(std::move(model), std::move(*encoded), std::move(identity), decoder_placement, job.decode, control);
            if (!batched) return std::unexpected(std::move(batched.error()));
            result = run_moonshine_serve_batch_decode(lanes_, std::move(*batched), capacity);
        } else {
            result = on_owner(decoders_, key, "decoder", MoonshineStages::Decoder, request, *adapter, *prepared, [&](MoonshineOwnerRuntime& owner) {
                return decode_moonshine_owner_request(owner, *encoded, job.decode, control);
            });
        }
        if (!result) return std::unexpected(std::move(result.error()));
        return moonshine_transcript(std::move(*result), duration);
    }

    // Both halves on one owner only on a lane pinned to an accelerator, with no scheduler on either
    // runner, no adapter (its factors ride on the split runtimes) and no shared decoder to join.
    static bool unified_topology(ggml_runtime::GraphBackendKind encoder_placement, const ggml_runtime::GraphRunnerOptions& decoder, bool adapter,
                                 bool serve_batch) {
        constexpr auto kGpu = ggml_runtime::GraphBackendKind::Gpu;
        const ggml_runtime::LaneDevice lane = ggml_runtime::current_thread_graph_backend();
        if (!std::holds_alternative<ggml_runtime::ExactDevicePin>(lane) || encoder_placement != kGpu || decoder.backend_kind != kGpu) return false;
        if (adapter || serve_batch || decoder.use_scheduler || ggml_runtime::resolved_runner_options(kGpu, {}).use_scheduler) return false;
        return execution::coarse_device_lane(&lane) != execution::kNoProvider;
    }

    // Checks an owner of `stages` out of `pool` (building it when none is idle) and runs `job` on it.
    template <class Job>
    auto on_owner(const pools::OwnerPoolHandle<OwnerKey, Owner>& pool, const OwnerKey& key, const char* label, MoonshineStages stages,
                  const registry::RequestExecutionPlan& request, const std::optional<lora::ResolvedAdapter>& adapter,
                  const std::shared_ptr<const MoonshinePreparedRuntime>& prepared, Job job) const
        -> std::invoke_result_t<Job&, MoonshineOwnerRuntime&> {
        // The weights stay in the pack's mapping: the owner's own bytes are measured once it is
        // built and are what the pool's idle limit counts.
        auto quote = [&]() -> std::expected<OwnerQuote, std::string> {
            return OwnerQuote{0, registry::clone_pack_handle(request.pack), adapter.value_or(nullptr), prepared};
        };
        // Split owners run on the CPU; a unified owner on the request's device.
        const auto placement = stages == MoonshineStages::Both ? ggml_runtime::GraphBackendKind::Gpu : ggml_runtime::GraphBackendKind::Cpu;
        auto build = [stages, placement](OwnerQuote q) -> std::expected<MoonshineOwnerRuntime, std::string> {
            auto built = build_moonshine_owner_runtime(std::move(q.prepared), q.pack.source, std::move(q.adapter), stages, placement);
            if (!built) return std::unexpected(built.error().to_string());
            return std::move(*built);
        };
        auto wrap = [](execution::PinnedRuntimeActorError e) { return e.to_string(); };
        auto checkout = pools::checkout_pinned_actor(pool, key, std::nullopt, quote, build, wrap);
        if (!checkout) return std::unexpected(XE{XE::Kind::RuntimeOwnership, std::move(checkout.error()), label});
        auto result = actors::call_pinned_actor(checkout->owner(), job);
        if (!result) return std::unexpected(XE{XE::Kind::RuntimeOwnership, result.error().to_string(), label});
        return std::move(*result);
    }

    pools::OwnerPoolHandle<OwnerKey, Owner> encoders_;
    pools::OwnerPoolHandle<OwnerKey, Owner> decoders_;
    pools::OwnerPoolHandle<OwnerKey, Owner> unified_;
    std::shared_ptr<MoonshineAdapters> adapters_ = std::make_shared<MoonshineAdapters>();
    std::shared_ptr<MoonshinePreparedCache> prepared_ = new_moonshine_prepared_cache();
    MoonshineServeBatchLaneRegistry lanes_{registry::LaneResetLocking::Nested};
};

}  // namespace

registry::TranscriptionResult moonshine_transcript(MoonshineGreedyResult decoded, float duration) {
    registry::TranscriptionResult out;
    out.text = decoded.text;
    out.segments = std::move(decoded.segments);
    // The kernel joins a window's text from its segments: text without words still needs one.
    if (out.segments.empty() && !out.text.empty()) out.segments.push_back({.start = 0, .end = duration, .text = out.text});
    out.decode_detail = registry::DecodeDetail{std::move(decoded.text), std::move(decoded.token_ids)};
    out.stop = registry::decode_stop_for_reason(decoded.stop_status);
    return out;
}

registry::BuiltinExecutorPair new_moonshine_executors() { return registry::executor_pair(std::make_shared<MoonshineExecutor>()); }

}  // namespace vestral::models::moonshine
