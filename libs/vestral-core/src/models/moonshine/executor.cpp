/*
 * Takes a Moonshine request from its checks to a finished transcript. `run` refuses a wrong
 * adapter, an unfit plan or unusable audio first, then picks a route: one unified owner for both
 * stages, an encoder owner followed by a decoder owner, or an encoder owner followed by a serve
 * batch. `check_out` gets owners from their pools and builds missing ones around the cached host
 * model; the model work then runs as jobs on the owner. Pools, adapters, prepared models and batch
 * lanes belong to the executor and are shared by its requests until a release call drops them.
 */
#include "models/moonshine/executor.h"

#include <fmt/format.h>

#include <utility>

#include "actors/call_pinned_actor.h"
#include "common/expected_chain.h"
#include "execution/request_inputs.h"
#include "ggml_runtime/runner_options.h"
#include "ggml_runtime/thread_graph_state.h"
#include "memory_admission/device_lane.h"
#include "models/moonshine/adapters.h"
#include "models/moonshine/decoder_state_plan.h"
#include "models/moonshine/owner_keys.h"
#include "models/moonshine/owner_runtime.h"
#include "models/moonshine/prepared_cache.h"
#include "models/moonshine/runner_options.h"
#include "models/moonshine/serve_batch_route.h"
#include "packs/gguf_metadata.h"
#include "pools/checkout_pinned_actor.h"
#include "pools/owner_pool_table.h"
#include "pools/runtime_owner_key.h"
#include "registry/family_result.h"
#include "registry/pack_handle.h"
#include "registry/snapshot_request.h"
#include "streaming/snapshot_family_executor.h"

namespace vestral::models::moonshine {

namespace {

using registry::ExecutorBindingError;
using Owner = actors::PinnedActorOwner<MoonshineOwnerRuntime>;
using XE = MoonshineExecutorError;

constexpr std::string_view kStreamingExecutorId = "moonshine-ggml-snapshot-streaming-executor-v1";
// A request takes the split route: its encoder runs on an encoder owner, its decoder on a decoder
// owner (or in a serve batch), each with a runtime of its own half on its stage's device. A
// request pinned to an accelerator runs both halves on one unified owner, whose one runner holds
// the pack's weights once.
constexpr const char* kEncoderOwnerName = "vestral-moonshine-encoder-owner";
constexpr const char* kDecoderOwnerName = "vestral-moonshine-decoder-owner";
constexpr const char* kUnifiedOwnerName = "vestral-moonshine-unified-gpu-owner";
constexpr float kPhraseWeight = 2.0f;
// Names the decoder's two caches for the base class. The cross-attention one is filled from the
// encoder's rows before the first step; the self-attention one is bounded by the request's plan.
const registry::DecoderStateComponent kStates[] = {{kMoonshineSelfKvState, registry::DecoderStateKind::SelfAttentionKv},
                                                   {kMoonshineCrossKvState, registry::DecoderStateKind::CrossAttentionKv}};

// What the builder needs to make an owner, gathered before the build. It holds the pack handle,
// the adapter and the host model itself; `adapter` is null when the request has none.
struct OwnerQuote {
    std::uint64_t retained_bytes = 0;
    registry::PackHandle pack;
    lora::ResolvedAdapter adapter;
    std::shared_ptr<const MoonshinePreparedRuntime> prepared;
};

// An actor failure of a checked-out owner carries the call's label.
auto ownership_failure(const char* label) {
    // The returned function keeps the bare `label` pointer, so the text must outlive it; the
    // callers here pass string literals.
    return [label](execution::PinnedRuntimeActorError e) { return XE{XE::Kind::RuntimeOwnership, e.to_string(), label}; };
}

// The base class gets the ids, state names and adapter strategy through its constructor and
// reaches the Moonshine code through the overrides. Requests and release calls work on the same
// pools and caches.
class MoonshineExecutor final : public streaming::SnapshotFamilyExecutor {
public:
    MoonshineExecutor()
        : SnapshotFamilyExecutor({.executor_id = kMoonshineExecutorId,
                                  .streaming_executor_id = kStreamingExecutorId,
                                  .adapter_id = kMoonshineAdapterId,
                                  .planning_family = "moonshine",
                                  .streaming_family = "moonshine",
                                  .states = kStates,
                                  .adapter_binding = registry::AdapterBindingStrategy::MoonshineLora}),
          encoders_(pools::new_named_owner_pool<MoonshineEncoderOwnerKey, Owner>(kEncoderOwnerName)),
          decoders_(pools::new_named_owner_pool<MoonshineDecoderOwnerKey, Owner>(kDecoderOwnerName)),
          unified_(pools::new_named_owner_pool<MoonshineUnifiedOwnerKey, Owner>(kUnifiedOwnerName)) {}

    bool supports_phrase_bias() const override { return true; }

    // Drops what is kept for one pack: its host model, its owners in the three pools and its
    // adapter base. The batch lanes are reset as a whole, because that call takes no pack key, so
    // the reset is not limited to this pack.
    void release_pack(std::string_view pack_content_key) override {
        registry::evict_cached_prepared_runtime(*prepared_, pack_content_key);
        pools::release_owner_pools(pack_content_key, encoders_, decoders_, unified_);
        adapters_->release_base(pack_content_key);
        lanes_.reset();
    }
    void release_all() override {
        lanes_.reset();
        prepared_->clear_cache();
        pools::purge_owner_pools(encoders_, decoders_, unified_);
        adapters_->clear();
    }

private:
    // Works from the pack's metadata and the request's invocation and envelope alone; this step
    // checks out no owner.
    std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> plan_from_metadata(
        const ggml_runtime::GgufMetadata& metadata, const registry::DecoderStatePlanRequest& request) const override {
        return plan_moonshine_decoder_state(metadata, request.invocation, request.envelope);
    }

    // The run kind becomes a plain flag, which in `run` rules out both the device top-1 and the
    // serve batch. Errors leave here in the registry's form, with the adapter id the request named
    // rather than the expected one.
    std::expected<registry::TranscriptionResult, ExecutorBindingError> run_request(const registry::RequestExecutionPlan& request,
                                                                                   streaming::RequestRun kind) const override {
        return transform_error(run(request, kind == streaming::RequestRun::Snapshot),
                               [&](const XE& e) { return map_moonshine_executor_error(e, request.adapter_route.adapter_id); });
    }

    // No owner is checked out until the adapter id, the carried plan, the LoRA adapter, the host
    // model and the audio have passed, in that order. The first failure ends the request with its
    // own error.
    std::expected<registry::TranscriptionResult, XE> run(const registry::RequestExecutionPlan& request, bool snapshot) const {
        if (request.adapter_route.adapter_id != kMoonshineAdapterId) {
            return std::unexpected(XE{XE::Kind::AdapterMismatch, std::string(request.adapter_route.adapter_id)});
        }
        // Only a session's requests carry a plan; theirs must fit before any other work.
        std::optional<MoonshineKvPlan> carried;
        if (request.decoder_state_plan) {
            const auto& planned = request.decoder_state_plan->planned;
            // A plan entry may be present with nothing planned in it; the resolver then gets a
            // null pointer and decides. Its refusal is reported as a decoder error.
            auto kv = resolve_moonshine_kv_plan(planned ? &*planned : nullptr);
            if (!kv) return std::unexpected(XE{XE::Kind::Decoder, kv.error().to_string()});
            carried = *kv;
        }
        // Fail-closed: a named adapter that cannot be applied refuses the request.
        auto adapter = adapters_->resolve_for(request.pack.source);
        // Two layers to keep apart: an error means the adapter was refused, while a value holding
        // an empty optional means the request runs without one.
        if (!adapter) return std::unexpected(XE{XE::Kind::AdapterRejected, std::move(adapter.error())});
        // The host model is the cache's, shared by every owner and lane of the pack.
        auto prepared = moonshine_prepared_runtime_for_pack(prepared_, request.pack.source, request.pack.index);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        // Audio the model cannot hear is refused before any owner is checked out.
        const std::uint32_t rate = (*prepared)->geometry.sample_rate;
        auto mono = moonshine_mono_samples(request.audio, rate);
        if (!mono) return std::unexpected(std::move(mono.error()));
        const audio::AudioBuffer heard{*mono, rate, 1};
        const std::uint64_t samples = audio::audio_samples_slice(heard.samples).size();
        // Seconds are counted on the mono samples at the model's rate: 40000 samples at 16000 Hz
        // give 2.5 s. A rate of 0 divides by 1 instead, which avoids a division by zero.
        const float duration = static_cast<float>(samples) / static_cast<float>(rate == 0 ? 1 : rate);
        MoonshineDecodeRequest decode{request.options.word_timestamps, duration, registry::requested_bias_phrases(request.options, kPhraseWeight)};
        const ggml_runtime::JobCancelToken control = execution::current_request_inputs().cancel_token;
        const registry::PlacementClass placement = request.placement.placement_class;
        // A placement other than Cpu or Metal is run as Gpu.
        const ggml_runtime::GraphBackendKind encoder_placement = placement == registry::PlacementClass::Cpu     ? ggml_runtime::GraphBackendKind::Cpu
                                                                 : placement == registry::PlacementClass::Metal ? ggml_runtime::GraphBackendKind::Metal
                                                                                                                : ggml_runtime::GraphBackendKind::Gpu;
        MoonshineLaneInputs lane;
        lane.lane = request.lane;
        lane.encoder = moonshine_runner_options(encoder_placement);
        // The decoder's backend is derived from the encoder's placement and may differ from it, so
        // the tests below read `lane.decoder.backend_kind` and not the request's placement.
        lane.decoder = moonshine_decoder_runner_options_for_lane(encoder_placement);
        // Three steps in: the expected, its optional, then the resolved adapter's pointer. The
        // fingerprint goes into the lane, which is what the owner keys are made from.
        if (*adapter) lane.adapter = (***adapter).fingerprint;
        // A carried plan wins over one sized from the sample count. The fallback is computed in
        // both cases, as `value_or` has its argument evaluated first.
        lane.plan = carried.value_or(moonshine_request_kv_plan((*prepared)->geometry, samples));
        // A request that asks only for each step's top-1 id has it taken on the device; a snapshot
        // decodes on every logit, and so does a request with phrases to boost, which needs them.
        const bool device_top1 = request.output_plan == registry::DecodeOutputPlan::NativeFirstMaxToken && !snapshot && !decode.phrases;
        lane.flags = {device_top1, adapter->has_value(), decode.phrases.has_value(), decode.word_timestamps, snapshot, false};
        const ggml_runtime::GraphBackendKind decoder_placement = lane.decoder.backend_kind;
        // A device request without an adapter may share a decoder with concurrent requests, whose
        // steps hand back every logit.
        const std::uint64_t capacity = request.serve_batch.width;
        // A width below 2 leaves nobody to share with. This route and `device_top1` exclude each
        // other, since one needs FullLogits and the other NativeFirstMaxToken; phrases and word
        // timestamps do not rule it out.
        const bool serve_batch = request.serve_batch.enabled && capacity >= 2 && decoder_placement != ggml_runtime::GraphBackendKind::Cpu && !*adapter &&
                                 !snapshot && request.output_plan == registry::DecodeOutputPlan::FullLogits;
        if (unified_topology(lane, serve_batch)) {
            // One checkout, two jobs: a failed encode ends the request with the owner kept.
            auto checkout = check_out(unified_, moonshine_unified_owner_key(request.pack.source, lane), "unified-runtime", MoonshineStages::Both,
                                      lane.encoder, lane, request, *adapter, *prepared);
            // `held` is taken by value and lives until both jobs are done, so the decode runs on
            // the very owner that encoded.
            return and_then(std::move(checkout), [&](auto held) {
                auto encoded = pools::run_on_checkout(
                    held, [&](MoonshineOwnerRuntime& owner) { return encode_moonshine_owner_request(owner, heard); }, ownership_failure("unified-encoder"));
                return and_then(std::move(encoded), [&](const MoonshineEncoderOutput& rows) {
                    auto decoded = pools::run_on_checkout(
                        held, [&](MoonshineOwnerRuntime& owner) { return decode_moonshine_owner_request(owner, rows, decode, lane.plan, control); },
                        ownership_failure("unified-decoder"));
                    return transform_value(std::move(decoded), [&](MoonshineGreedyResult r) { return moonshine_transcript(std::move(r), duration); });
                });
            });
        }
        // Declared outside the block because the rows must outlive the encoder's checkout; the
        // empty value it starts with is overwritten there.
        std::expected<MoonshineEncoderOutput, XE> encoded;
        {
            // The encoder's checkout ends with this block, before a decoder is asked for. A
            // request on the split route thus does not sit on an encoder owner while it waits for
            // a decoder.
            auto checkout = check_out(encoders_, moonshine_encoder_owner_key(request.pack.source, lane), "encoder", MoonshineStages::Encoder, lane.encoder,
                                      lane, request, *adapter, *prepared);
            encoded = and_then(std::move(checkout), [&](auto held) {
                return pools::run_on_checkout(
                    held, [&](MoonshineOwnerRuntime& owner) { return encode_moonshine_owner_request(owner, heard); }, ownership_failure("encoder"));
            });
        }
        // The rows are plain host floats, so they can pass from the encoder's runtime to a decoder
        // on another device.
        if (!encoded) return std::unexpected(std::move(encoded.error()));
        std::expected<MoonshineGreedyResult, XE> result;
        if (serve_batch) {
            // The batch decoder is not an owner checked out for this request, so the job brings
            // its own clone of the pack source, with the geometry and tokenizer it decodes by.
            auto model = std::make_shared<const MoonshineServeBatchModel>(
                MoonshineServeBatchModel{registry::clone_runtime_source(request.pack.source), (*prepared)->geometry, (*prepared)->tokenizer});
            std::string identity = registry::runtime_cache_key_with_adapter(request, "moonshine", placement, request.pack.source).identity;
            auto batched = moonshine_serve_batch_request(std::move(model), std::move(*encoded), std::move(identity), decoder_placement, decode, control);
            // The rows were moved into the job above, so `encoded` must not be read after this
            // branch. `capacity` is at least 2 here.
            result = and_then(std::move(batched), [&](auto job) { return run_moonshine_serve_batch_decode(lanes_, std::move(job), capacity); });
        } else {
            // This owner is built on `lane.decoder`, not on the encoder's options, and its job
            // gets the same `lane.plan` that `check_out` builds a new owner with.
            auto checkout = check_out(decoders_, moonshine_decoder_owner_key(request.pack.source, lane), "decoder", MoonshineStages::Decoder, lane.decoder,
                                      lane, request, *adapter, *prepared);
            result = and_then(std::move(checkout), [&](auto held) {
                return pools::run_on_checkout(
                    held, [&](MoonshineOwnerRuntime& owner) { return decode_moonshine_owner_request(owner, *encoded, decode, lane.plan, control); },
                    ownership_failure("decoder"));
            });
        }
        return transform_value(std::move(result), [&](MoonshineGreedyResult r) { return moonshine_transcript(std::move(r), duration); });
    }

    // Both halves on one owner only on a lane pinned to an accelerator, with both runners on the
    // device and unscheduled, no adapter (its factors ride on the split runtimes) and no shared
    // decoder to join.
    static bool unified_topology(const MoonshineLaneInputs& lane, bool serve_batch) {
        constexpr auto kGpu = ggml_runtime::GraphBackendKind::Gpu;
        const ggml_runtime::LaneDevice device = execution::current_request_inputs().graph_backend;
        // A request without an exact device pin stays on the split route even when both runners
        // are of kind Gpu. With a pin, a runner of another kind, Metal included, keeps it there
        // too.
        if (!std::holds_alternative<ggml_runtime::ExactDevicePin>(device) || lane.encoder.backend_kind != kGpu || lane.decoder.backend_kind != kGpu) return false;
        if (lane.flags.adapter || serve_batch || lane.encoder.use_scheduler || lane.decoder.use_scheduler) return false;
        // A pin that maps to no provider also falls back to the split route.
        return execution::coarse_device_lane(&device) != execution::kNoProvider;
    }

    // Checks an owner of `stages` out of `pool`, building it on `options` (and for the lane's plan
    // and output, with the decoder) when none is idle.
    template <class Key>
    auto check_out(const pools::OwnerPoolHandle<Key, Owner>& pool, Key key, const char* label, MoonshineStages stages,
                   const ggml_runtime::GraphRunnerOptions& options, const MoonshineLaneInputs& lane, const registry::RequestExecutionPlan& request,
                   const std::optional<lora::ResolvedAdapter>& adapter, const std::shared_ptr<const MoonshinePreparedRuntime>& prepared) const
        -> std::expected<pools::ExclusiveOwnerCheckout<Key, Owner>, XE> {
        // The weights stay in the pack's mapping: the owner's own bytes are measured once it is
        // built and are what the pool's idle limit counts.
        auto quote = [&]() -> std::expected<OwnerQuote, std::string> {
            // The handle is cloned so that the quote owns it. A request without an adapter turns
            // from an empty optional into a null adapter here.
            return OwnerQuote{0, registry::clone_pack_handle(request.pack), adapter.value_or(nullptr), prepared};
        };
        // Captures copies, not references, so the function does not depend on this call's frame.
        // The plan and the top-1 choice are fixed when the owner is built.
        auto build = [stages, options, plan = lane.plan, top1 = lane.flags.device_top1](OwnerQuote q) -> std::expected<MoonshineOwnerRuntime, std::string> {
            return transform_error(build_moonshine_owner_runtime(std::move(q.prepared), q.pack.source, std::move(q.adapter), stages, options, plan, top1),
                                   [](const auto& e) { return e.to_string(); });
        };
        auto wrap = [](execution::PinnedRuntimeActorError e) { return e.to_string(); };
        auto checkout = pools::checkout_pinned_actor(pool, std::move(key), std::nullopt, quote, build, wrap);
        // Failures of the quote, the build and the actor have become plain text by now, so they
        // share the kind RuntimeOwnership, and the label tells which pool was asked.
        return transform_error(std::move(checkout), [&](std::string e) { return XE{XE::Kind::RuntimeOwnership, std::move(e), label}; });
    }

    // Separate key types keep the pools apart: a key for one stage does not compile against the
    // pool of another.
    pools::OwnerPoolHandle<MoonshineEncoderOwnerKey, Owner> encoders_;
    pools::OwnerPoolHandle<MoonshineDecoderOwnerKey, Owner> decoders_;
    pools::OwnerPoolHandle<MoonshineUnifiedOwnerKey, Owner> unified_;
    // Held by pointer, the adapters and the prepared models can be changed from the const `run`.
    std::shared_ptr<MoonshineAdapters> adapters_ = std::make_shared<MoonshineAdapters>();
    std::shared_ptr<MoonshinePreparedCache> prepared_ = new_moonshine_prepared_cache();
    // Batch decoding goes through these lanes and not through an owner pool, which is why the
    // release calls reset them separately.
    MoonshineServeBatchLaneRegistry lanes_{registry::LaneResetLocking::Nested};
};

}  // namespace

// The text is needed twice, so it is copied into `out.text` before the move into the decode detail
// takes it away.
registry::TranscriptionResult moonshine_transcript(MoonshineGreedyResult decoded, float duration) {
    registry::TranscriptionResult out;
    out.text = decoded.text;
    out.segments = std::move(decoded.segments);
    // Comes after the decode's own segments are in place; a greedy decode without word timestamps
    // brings none.
    registry::add_whole_clip_segment(out, duration);
    out.decode_detail = registry::DecodeDetail{std::move(decoded.text), std::move(decoded.token_ids)};
    out.stop = registry::decode_stop_for_reason(decoded.stop_status);
    return out;
}

// One executor object goes into the pair, so its pools and caches are not duplicated.
registry::BuiltinExecutorPair new_moonshine_executors() { return registry::executor_pair(std::make_shared<MoonshineExecutor>()); }

}  // namespace vestral::models::moonshine
