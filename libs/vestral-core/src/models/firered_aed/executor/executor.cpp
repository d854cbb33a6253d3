/*
 * Turns one audio request into a transcription: the pack model is read, features are computed and
 * checked against the audio window, the decoder caches are sized, and the encoder's rows feed a
 * greedy decode. Batch requests on a lane pinned for unified GPU work run both stages on a single
 * owner; the rest use a CPU encoder owner and then a CPU decoder owner. The pools are the state
 * that requests share, while the model, features, rows and plan are locals of one run. Failures
 * travel as one error type and are converted for the registry at the outer edge.
 */
#include "models/firered_aed/executor/executor.h"

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "actors/call_pinned_actor.h"
#include "execution/request_inputs.h"
#include "ggml_runtime/job_cancel.h"
#include "models/firered_aed/decoder/greedy_decode.h"
#include "models/firered_aed/encoder/encoder_graph.h"
#include "models/firered_aed/executor/decoder_state_plan.h"
#include "models/firered_aed/executor/executor_error.h"
#include "models/firered_aed/executor/owners.h"
#include "models/firered_aed/executor/request_features.h"
#include "models/firered_aed/executor/unified_owner.h"
#include "packs/gguf_metadata.h"
#include "pools/checkout_pinned_actor.h"
#include "pools/owner_pool_table.h"
#include "pools/runtime_owner_key.h"
#include "registry/family_result.h"
#include "registry/pack_handle.h"
#include "registry/unified_gpu_lane.h"
#include "streaming/snapshot_family_executor.h"

namespace vestral::models::firered_aed {

namespace {

using registry::ExecutorBindingError;
using XE = FireRedAedExecutorError;
using XK = FireRedAedExecutorError::Kind;
using EncoderKey = FireRedAedEncoderKey;
using DecoderKey = FireRedAedDecoderKey;
using EncoderActor = actors::PinnedActorOwner<FireRedAedEncoderOwner>;
using DecoderActor = actors::PinnedActorOwner<FireRedAedDecoderOwner>;
using UnifiedActor = actors::PinnedActorOwner<FireRedAedUnifiedOwner>;

constexpr std::string_view kStreamingExecutorId = "firered-aed-ggml-snapshot-streaming-executor-v1";
constexpr const char* kEncoderOwnerName = "vestral-firered-aed-encoder-owner";
constexpr const char* kDecoderOwnerName = "vestral-firered-aed-decoder-owner";
constexpr const char* kUnifiedOwnerName = "vestral-firered-aed-unified-gpu-owner";
// Names the two caches in the order the state topology returns them, self-attention first.
const registry::DecoderStateComponent kStates[] = {{kFireRedAedSelfKvState, registry::DecoderStateKind::SelfAttentionKv},
                                                   {kFireRedAedCrossKvState, registry::DecoderStateKind::CrossAttentionKv}};

// The decoder reads logits on the host and keeps its one-token graph across steps.
constexpr FireRedAedDecodeOptions kDecodeOptions{0, 1};

// An actor failure of a checked-out owner carries the job's lane.
auto ownership_failure(const char* label) {
    // The label is captured as a bare pointer, so it must outlive the returned mapper; the callers
    // here pass string literals.
    return [label](execution::PinnedRuntimeActorError e) { return XE{XK::RuntimeOwnership, e.to_string(), label}; };
}

// Holds no per-request state: the run methods are const and keep their work in locals, so batch
// and snapshot requests can go through the same instance and share its owners.
class FireRedAedExecutor final : public streaming::SnapshotFamilyExecutor {
public:
    FireRedAedExecutor()
        : SnapshotFamilyExecutor({.executor_id = kFireRedAedExecutorId,
                                  .streaming_executor_id = kStreamingExecutorId,
                                  .adapter_id = kFireRedAedAdapterId,
                                  .planning_family = "firered-aed",
                                  .streaming_family = "firered-aed",
                                  .states = kStates}),
          encoders_(pools::new_named_owner_pool<EncoderKey, EncoderActor>(kEncoderOwnerName)),
          decoders_(pools::new_named_owner_pool<DecoderKey, DecoderActor>(kDecoderOwnerName)),
          unified_(pools::new_named_owner_pool<FireRedAedUnifiedKey, UnifiedActor>(kUnifiedOwnerName)) {}

    // Neither decode path passes a bias on to the greedy decoder, so the capability is declined
    // here.
    bool supports_phrase_bias() const override { return false; }

    void release_pack(std::string_view pack_content_key) override {
        // An owner of the pack may sit in any of the three pools, depending on the lanes and
        // request kinds it served, so each pool has to be told.
        pools::release_owner_pools(pack_content_key, encoders_, decoders_, unified_);
    }
    void release_all() override {
        pools::purge_owner_pools(encoders_, decoders_, unified_);
    }

private:
    std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> plan_from_metadata(
        const ggml_runtime::GgufMetadata& metadata, const registry::DecoderStatePlanRequest& request) const override {
        return plan_firered_aed_decoder_state(metadata, request.invocation, request.envelope);
    }

    // Snapshots never take the unified owner.
    std::expected<registry::TranscriptionResult, ExecutorBindingError> run_request(const registry::RequestExecutionPlan& request,
                                                                                   streaming::RequestRun kind) const override {
        // The error carries the adapter id from the request's own route, not this family's
        // constant, so a mismatch is reported under the adapter that was asked for.
        return transform_error(run(request, kind == streaming::RequestRun::Batch),
                               [&](const XE& e) { return map_firered_aed_executor_error(e, request.adapter_route.adapter_id); });
    }

    // Encodes and decodes on two separate owners, one after the other. Both are built for the CPU
    // backend; the lane enters the pool keys and does not choose the placement.
    std::expected<FireRedGreedyResult, XE> run_split(const registry::RequestExecutionPlan& request, const execution::ExecutionLaneKey& device,
                                                     const std::shared_ptr<const FireRedAedPackModel>& model, const FireRedAedFeatures& features,
                                                     const FireRedAedKvPlan& plan) const {
        constexpr auto kCpu = ggml_runtime::GraphBackendKind::Cpu;
        FirstFailure<XE> run;
        // Declared outside the encoder's scope because the decode still reads the rows after that
        // owner has been given back.
        FireRedEncoderOutput rows;
        {
            // The encoder owner goes back to its pool once the rows are out.
            std::optional<FireRedAedOwnerCheckout<FireRedAedEncoderKey, FireRedAedEncoderOwner>> encoder;
            // The key has no cache sizes in it, since the encoder build depends on the pack, its
            // config and the placement but not on the plan. Requests with different plans can
            // therefore share an encoder.
            run.put(encoder, [&] {
                return checkout_exclusive_owner_firered_aed_encoder(encoders_, pools::runtime_owner_key<pools::NoExtras>(request.pack.source, device), request.pack,
                                                                    model, kCpu);
            });
            // Dereferencing the optional relies on the step being skipped when the checkout before
            // it failed.
            rows = run.take([&] {
                return pools::run_on_checkout(*encoder, [&features](FireRedAedEncoderOwner& owner) { return encode(*owner.runtime, features); },
                                              ownership_failure("encoder"));
            });
        }
        const FireRedAedDecoderBuild build{plan, kDecodeOptions, kCpu};
        std::optional<FireRedAedOwnerCheckout<FireRedAedDecoderKey, FireRedAedDecoderOwner>> checkout;
        // Comes after the encode on purpose: a failed encode leaves the decoder pool untouched,
        // and the two owners are not held at the same time.
        run.put(checkout, [&] {
            return checkout_exclusive_owner_firered_aed_decoder(
                decoders_, pools::runtime_owner_key(request.pack.source, device, firered_aed_decoder_key_fields(build)), request.pack, model, build);
        });
        return and_then(std::move(run).result(), [&] {
            // The token is fetched on the request's side and copied into the task, because the
            // decode itself runs on the owner's actor. The rows go by reference, which holds
            // because the call hands back the decode's own result and they outlive it.
            const ggml_runtime::JobCancelToken control = execution::current_request_inputs().cancel_token;
            return pools::run_on_checkout(
                *checkout, [&rows, control](FireRedAedDecoderOwner& owner) { return decode(*owner.runtime, owner.tokens, rows, control); },
                ownership_failure("decoder"));
        });
    }

    // Keeps one checkout for both stages, so no other request can use this owner between its
    // encode and its decode. Its pool is separate from the split decoders', which matters because
    // the key fields leave out the placement: GPU builds and CPU builds with equal fields do not
    // meet.
    std::expected<FireRedGreedyResult, XE> run_unified(const registry::RequestExecutionPlan& request, const execution::ExecutionLaneKey& device,
                                                       const std::shared_ptr<const FireRedAedPackModel>& model, const FireRedAedFeatures& features,
                                                       const FireRedAedKvPlan& plan, const FireRedAedStageRunners& runners) const {
        const FireRedAedDecoderBuild build{plan, kDecodeOptions, ggml_runtime::GraphBackendKind::Gpu};
        FirstFailure<XE> run;
        std::optional<FireRedAedOwnerCheckout<FireRedAedUnifiedKey, FireRedAedUnifiedOwner>> checkout;
        run.put(checkout, [&] {
            return checkout_exclusive_owner_firered_aed_unified(
                unified_, pools::runtime_owner_key(request.pack.source, device, firered_aed_decoder_key_fields(build)), request.pack, model, build, runners);
        });
        const FireRedEncoderOutput rows = run.take([&] {
            return pools::run_on_checkout(*checkout, [&features](FireRedAedUnifiedOwner& owner) { return encode(*owner.encoder, features); },
                                          ownership_failure("unified-encoder"));
        });
        return and_then(std::move(run).result(), [&] {
            const ggml_runtime::JobCancelToken control = execution::current_request_inputs().cancel_token;
            return pools::run_on_checkout(
                *checkout, [&rows, control](FireRedAedUnifiedOwner& owner) { return decode(*owner.decoder, owner.tokens, rows, control); },
                ownership_failure("unified-decoder"));
        });
    }

    static std::expected<FireRedEncoderOutput, XE> encode(FireRedConformerEncoderRuntime& runtime, const FireRedAedFeatures& features) {
        return transform_error(run_firered_aed_encoder_graph(runtime, features.values, features.frames),
                               [](const auto& e) { return XE{XK::Encoder, e.to_string()}; });
    }
    // The token strings come from the owner and not from the request's model, so a reused owner
    // decodes with the copy it was built with.
    static std::expected<FireRedGreedyResult, XE> decode(FireRedAedDecoderRuntime& runtime, const std::vector<std::string>& tokens,
                                                         const FireRedEncoderOutput& rows, const ggml_runtime::JobCancelToken& control) {
        return transform_error(firered_aed_greedy_decode(runtime, tokens, rows.data, rows.frames, control),
                               [](const auto& e) { return XE{XK::Decoder, e.to_string()}; });
    }

    // Orders the checks from cheap to costly: route, carried plan, pack and features, window,
    // schedule, and after these an owner. No pool is touched before the request has passed all of
    // them.
    std::expected<registry::TranscriptionResult, XE> run(const registry::RequestExecutionPlan& request, bool allow_unified) const {
        if (request.adapter_route.adapter_id != kFireRedAedAdapterId) return std::unexpected(XE{XK::AdapterMismatch, std::string(request.adapter_route.adapter_id)});
        // Only a session's requests carry a plan; theirs must be sound before any other work.
        std::optional<FireRedAedKvPlan> carried;
        if (request.decoder_state_plan) {
            const auto& planned = request.decoder_state_plan->planned;
            // A state plan may be present without a planned value; that case is passed on as null
            // and left to the resolver to judge.
            auto kv = resolve_firered_aed_kv_plan(planned ? &*planned : nullptr);
            if (!kv) return std::unexpected(XE{XK::Decoder, kv.error().to_string()});
            carried = *kv;
        }
        FirstFailure<XE> read;
        // The steps share one failure record, and a later step reads the model only if the earlier
        // ones succeeded. The model is shared because the owner checkouts take it along for a
        // build.
        auto model = std::make_shared<const FireRedAedPackModel>(read.take([&] { return read_firered_aed_pack_model(request.pack.source); }));
        // A zero rate or channel count is replaced by 1 to keep the divisions below defined; the
        // audio itself is passed on unchanged.
        const std::uint32_t rate = request.audio.sample_rate_hz == 0 ? 1 : request.audio.sample_rate_hz;
        const std::uint16_t channels = request.audio.channels == 0 ? 1 : request.audio.channels;
        // The slice counts the samples of all channels, so it is divided by the channel count
        // first: 480000 samples in 2 channels at 16000 Hz give 240000 / 16000 = 15 s.
        const float seconds = static_cast<float>(audio::audio_samples_slice(request.audio.samples).size() / channels) / static_cast<float>(rate);
        const auto features = read.take([&] { return firered_aed_request_features(*model, request.audio); });
        read.take([&] { return check_firered_aed_window(model->config, features.frames, seconds); });
        if (auto ok = std::move(read).status(); !ok) return std::unexpected(std::move(ok.error()));

        const execution::ExecutionLaneKey& device = request.lane;
        // Cross-attention sees encoder frames, not feature frames, so the schedule check and the
        // fallback plan both start from this converted count.
        const std::uint64_t frames = firered_encoder_frames(features.frames);
        if (carried) {
            if (auto bad = check_firered_aed_schedule(*carried, model->config, frames)) return std::unexpected(XE{XK::Decoder, bad->to_string()});
        }
        // The fallback is computed even when a plan was carried, and is then dropped; a carried
        // plan has priority.
        const FireRedAedKvPlan plan = carried.value_or(firered_aed_pack_kv_plan(model->config, frames));
        // The unified owner builds with the options its lane was checked with, here on the request's thread.
        const FireRedAedStageRunners runners = firered_aed_stage_runners(ggml_runtime::GraphBackendKind::Gpu);
        // The batch flag is tested first, so a snapshot goes to the split path without the lane
        // being looked at. Both paths return the same type and share the conversion below.
        auto decoded = allow_unified && registry::pinned_unified_gpu_lane(request, {runners.encoder, runners.decoder})
                           ? run_unified(request, device, model, features, plan, runners)
                           : run_split(request, device, model, features, plan);
        return transform_value(std::move(decoded), [&](FireRedGreedyResult result) {
            registry::TranscriptionResult out;
            // Copied, not moved, because the same string is moved into the decode detail
            // afterwards; moving it here would leave that detail without its text.
            out.text = result.text;
            registry::add_whole_clip_segment(out, seconds);
            out.decode_detail = registry::DecodeDetail{std::move(result.text), std::move(result.token_ids)};
            return out;
        });
    }

    pools::OwnerPoolHandle<EncoderKey, EncoderActor> encoders_;
    pools::OwnerPoolHandle<DecoderKey, DecoderActor> decoders_;
    pools::OwnerPoolHandle<FireRedAedUnifiedKey, UnifiedActor> unified_;
};

}  // namespace

// Both members of the pair are made from one shared executor, and with it one set of pools.
registry::BuiltinExecutorPair new_firered_aed_executors() { return registry::executor_pair(std::make_shared<FireRedAedExecutor>()); }

}  // namespace vestral::models::firered_aed
