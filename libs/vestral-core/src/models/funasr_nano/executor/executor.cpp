/*
 * Turns an audio request into text: it reads the pack's records, makes encoder features, runs the
 * encoder and adaptor on a pooled owner, builds a decode job from the audio tokens and decodes it
 * greedily. Requests enter at run_request, and run then picks a route: run_split borrows an
 * encoder-adapter owner and then a decoder owner, while run_unified holds one owner through both
 * calls. Steps are chained through FirstFailure, and later ones dereference the results of earlier
 * ones, so their order matters. Batch and streaming requests share the same pools.
 */
#include "models/funasr_nano/executor/executor.h"

#include <utility>

#include "actors/call_pinned_actor.h"
#include "common/first_failure.h"
#include "execution/request_inputs.h"
#include "ggml_runtime/job_cancel.h"
#include "execution/execution_device.h"
#include "models/funasr_nano/decoder/state_plan.h"
#include "models/funasr_nano/encoder/runner_options.h"
#include "models/funasr_nano/executor/request.h"
#include "pools/owner_pool_table.h"
#include "registry/ctc_family_executor.h"
#include "registry/unified_gpu_lane.h"
#include "streaming/snapshot_family_executor.h"

namespace vestral::models::funasr_nano {

namespace {

using registry::ExecutorBindingError;
using Error = FunasrNanoExecutorError;
using K = FunasrNanoExecutorError::Kind;
using RuntimeKey = FunasrNanoRuntimeKey;
using DecoderKey = FunasrNanoDecoderRuntimeKey;
using GBK = ggml_runtime::GraphBackendKind;

constexpr const char* kEncoderAdapterOwnerName = "vestral-funasr-nano-encoder-adapter-owner";
constexpr const char* kDecoderOwnerName = "vestral-funasr-nano-decoder-owner";
constexpr const char* kUnifiedOwnerName = "vestral-funasr-nano-unified-gpu-owner";
const registry::DecoderStateComponent kStates[] = {{kFunasrNanoSelfKvState, registry::DecoderStateKind::SelfAttentionKv}};

template <class State, class Key>
auto new_pool(const char* name, std::uint64_t idle_byte_limit) {
    return pools::new_named_owner_pool<Key, actors::PinnedActorOwner<State>>(name, idle_byte_limit);
}

// Anything other than Cpu counts as Gpu, so a placement class added later would get GPU owners
// unless this line changes.
GBK backend_of(registry::PlacementClass placement) { return placement == registry::PlacementClass::Cpu ? GBK::Cpu : GBK::Gpu; }

// The device of the request's lane for its own placement byte, which the key keeps: a CPU request
// leaves a CPU-only or hybrid lane's device for the CPU, and a CPU and a GPU request on one lane
// never share an owner built for the other.
execution::ExecutionLaneKey request_device(const registry::RequestExecutionPlan& request) {
    // The cast carries the number over unchanged, so PlacementClass and LaneBackend must agree in
    // their values; renumbering one of them would put requests under the wrong device key.
    const auto backend = static_cast<execution::LaneBackend>(request.placement.placement_class);
    const execution::ExecutionLaneKey& lane = request.lane;
    auto placement = static_cast<execution::LanePlacement>(lane.placement);
    // A CPU request on a Hybrid lane becomes Cpu with CpuOnly, while a GPU request on that lane
    // stays Hybrid. A lane that isn't Hybrid keeps its own placement.
    if (backend == execution::LaneBackend::Cpu && placement == execution::LanePlacement::Hybrid) placement = execution::LanePlacement::CpuOnly;
    return execution::coarse_cpu_execution_target(lane, backend, placement);
}

// The greedy driver's end: the stop token, a repeat, or the token budget used up.
registry::DecodeStop decode_stop(const decoding::Seq2SeqGreedyOutput& out) {
    using decoding::DecodeStopReason;
    // Repetition is tested first, because a repeat caught on the last budgeted token would
    // otherwise be reported as a used-up budget. After that the token count alone decides: with a
    // budget of N, N tokens give BudgetUsedUp and N - 1 give EndToken.
    if (out.stopped_on_degenerate_repeat) return registry::decode_stop_for_reason(DecodeStopReason::RepetitionStop);
    return registry::decode_stop_for_reason(out.tokens.size() >= kFunasrNanoGenerationBudget ? DecodeStopReason::BudgetUsedUp
                                                                                              : DecodeStopReason::EndToken);
}

// An actor failure of a checked-out owner is the stage role's ownership failure.
auto ownership_failure(std::string_view role) {
    // The role is captured as a view and copied into a string only when an error is made, so
    // callers must pass text that outlives the lambda, as the string literals below do.
    return [role](execution::PinnedRuntimeActorError e) { return Error{K::RuntimeOwnership, e.to_string(), std::string(role)}; };
}

class FunasrNanoExecutor final : public streaming::SnapshotFamilyExecutor {
public:
    // The three pools share one reading of the available memory.
    explicit FunasrNanoExecutor(std::uint64_t idle_byte_limit)
        : SnapshotFamilyExecutor({.executor_id = kFunasrNanoExecutorId,
                                  .streaming_executor_id = kFunasrNanoStreamingExecutorId,
                                  .adapter_id = kFunasrNanoAdapterId,
                                  .planning_family = "funasr-nano",
                                  .streaming_family = "funasr-nano",
                                  .states = kStates}),
          encoders_(new_pool<FunasrNanoEncoderAdapterRuntime, RuntimeKey>(kEncoderAdapterOwnerName, idle_byte_limit)),
          decoders_(new_pool<FunasrNanoDecoderOwner, DecoderKey>(kDecoderOwnerName, idle_byte_limit)),
          unified_(new_pool<FunasrNanoUnifiedRuntime, FunasrNanoUnifiedRuntimeKey>(kUnifiedOwnerName, idle_byte_limit)) {}

    bool supports_phrase_bias() const override { return false; }

    // The route is chosen per request, so one pack can have owners in all three pools and a
    // release has to name each of them.
    void release_pack(std::string_view pack_content_key) override {
        pools::release_owner_pools(pack_content_key, encoders_, decoders_, unified_);
    }
    void release_all() override {
        pools::purge_owner_pools(encoders_, decoders_, unified_);
    }

private:
    std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> plan_from_metadata(
        const ggml_runtime::GgufMetadata& metadata, const registry::DecoderStatePlanRequest& request) const override {
        return plan_funasr_nano_decoder_state(metadata, request.invocation, request.envelope, request.placement_class);
    }

    // Each snapshot re-decodes the audio heard so far on the split owners; its failure names the
    // streaming executor.
    std::expected<registry::TranscriptionResult, ExecutorBindingError> run_request(const registry::RequestExecutionPlan& request,
                                                                                   streaming::RequestRun kind) const override {
        const bool batch = kind == streaming::RequestRun::Batch;
        auto result = run(request, batch);
        if (!result) {
            return std::unexpected(funasr_nano_registry_error(result.error(), batch ? kFunasrNanoExecutorId : kFunasrNanoStreamingExecutorId,
                                                              request.adapter_route.adapter_id));
        }
        return std::move(*result);
    }

    // One owner for all three stages only for a batch request placed on the GPU, on a thread
    // pinned to an accelerator whose encoder and adapter runners are unscheduled; the decoder never is.
    static bool unified_lane(const registry::RequestExecutionPlan& request, bool batch, const ggml_runtime::GraphRunnerOptions& stages) {
        // The batch test comes first, so a streaming run never asks about the lane. One options
        // entry is enough, since the encoder and adapter are built from the same options.
        return batch && registry::pinned_unified_gpu_lane(request, {stages});
    }

    // Records and job are held by reference, so both must outlive the call; the two callers keep
    // the job as a local until run_on_checkout returns. The cancel token is read when the lambda
    // is made, before work is handed to the owner. Calling the lambda moves the job out, so it
    // works once.
    static auto decode_with(const FunasrNanoPackRecords& records, FunasrNanoDecodeJob& job) {
        return [&records, &job, control = execution::current_request_inputs().cancel_token](FunasrNanoDecoderRuntime& rt) {
            return decode_funasr_nano_request(rt.decoder, rt.embedding, *records.tokenizer, std::move(job), control);
        };
    }

    // Runs the two halves on separate owners, so the encoder-adapter owner is free for another
    // request while this one decodes. Only the audio tokens cross from one half to the other.
    std::expected<decoding::Seq2SeqGreedyOutput, Error> run_split(const registry::RequestExecutionPlan& request, const pools::RuntimeOwnerKeyA& key,
                                                                  FunasrNanoOwnerInputs inputs, const FunasrNanoPackRecords& records,
                                                                  const FunasrNanoEncoderInput& features) const {
        FirstFailure<Error> run;
        std::optional<FunasrNanoAudioTokens> audio;
        {  // the encoder-adapter owner goes back before the prompt is built
            // The inputs are cloned because the decoder checkout further down still needs them and
            // consumes them by move.
            auto checkout = run.value([&] { return checkout_exclusive_owner_funasr_encoder_adapter(encoders_, key, clone(inputs)); });
            audio = run.value([&] {
                return pools::run_on_checkout(
                    *checkout, [&](FunasrNanoEncoderAdapterRuntime& rt) { return run_funasr_nano_encoder_adaptor(rt, features, records.adaptor); },
                    ownership_failure("encoder-adapter"));
            });
        }
        auto job = run.value([&] { return funasr_nano_decode_job(records, std::move(*audio), request.decoder_state_plan.get()); });
        // The head is copied from the encoder's key, so both owners stand for the same pack and
        // device. The accelerator preference is added, which keeps requests with different
        // preferences on different decoder owners.
        const DecoderKey decoder_key{key.execution_services, key.content_id, key.device, {request.placement.accelerator_preference}};
        auto checkout = run.value([&] { return checkout_exclusive_owner_funasr_decoder(decoders_, decoder_key, std::move(inputs)); });
        // Failures must be returned here, because the next line dereferences job outside
        // run.value, where nothing would skip it.
        if (!run) return std::move(run).failure();
        auto decode = decode_with(records, *job);
        return pools::run_on_checkout(
            *checkout, [&decode](FunasrNanoDecoderOwner& owner) { return decode(owner.runtime); },
            ownership_failure("decoder"));
    }

    // One exclusive checkout spans both calls, so no other request gets this owner between
    // encoding and decoding. The calls pass different role names, so an ownership failure tells
    // which half was running.
    std::expected<decoding::Seq2SeqGreedyOutput, Error> run_unified(const registry::RequestExecutionPlan& request, const pools::RuntimeOwnerKeyA& key,
                                                                    FunasrNanoOwnerInputs inputs, const FunasrNanoPackRecords& records,
                                                                    const FunasrNanoEncoderInput& features, const ggml_runtime::GraphRunnerOptions& stages) const {
        const DecoderKey unified_key{key.execution_services, key.content_id, key.device, {request.placement.accelerator_preference}};
        FirstFailure<Error> run;
        auto checkout = run.value([&] { return checkout_exclusive_owner_funasr_unified(unified_, unified_key, std::move(inputs), stages); });
        auto audio = run.value([&] {
            return pools::run_on_checkout(
                *checkout, [&](FunasrNanoUnifiedRuntime& rt) { return run_funasr_nano_encoder_adaptor(rt.stages, features, records.adaptor); },
                ownership_failure("unified-encoder-adapter"));
        });
        auto job = run.value([&] { return funasr_nano_decode_job(records, std::move(*audio), request.decoder_state_plan.get()); });
        if (!run) return std::move(run).failure();
        auto decode = decode_with(records, *job);
        return pools::run_on_checkout(
            *checkout, [&decode](FunasrNanoUnifiedRuntime& rt) { return decode(rt.decoder); },
            ownership_failure("unified-decoder"));
    }

    // The values are listed in member order. A field added to FunasrNanoOwnerInputs must be added
    // here too, or the encoder-adapter owner would be built with that field's default.
    static FunasrNanoOwnerInputs clone(const FunasrNanoOwnerInputs& in) {
        return {registry::clone_pack_handle(in.pack), in.encoder, in.adaptor, in.llm, in.placement};
    }

    std::expected<registry::TranscriptionResult, Error> run(const registry::RequestExecutionPlan& request, bool batch) const {
        FirstFailure<Error> run;
        // The family is checked before the pack is read, so a misrouted request fails with
        // RuntimeFamilyMismatch and not with an error about the pack's records.
        run.refuse_if(request.adapter_route.adapter_id != kFunasrNanoAdapterId,
                      [&] { return Error{K::RuntimeFamilyMismatch, std::string(request.adapter_route.adapter_id)}; });
        auto records = run.value([&] { return read_funasr_nano_pack_records(request.pack.source); });
        auto features = run.value(
            [&] { return funasr_nano_encoder_input(registry::ctc_window_samples(request.audio), request.audio.sample_rate_hz, records->encoder); });
        auto decoded = run.value([&] {
            // The key's device and the placement in the inputs both come from the request's
            // placement class, which keeps an owner's build in line with the key it is stored
            // under.
            const auto key = pools::runtime_owner_key<pools::NoExtras>(request.pack.source, request_device(request));
            FunasrNanoOwnerInputs inputs{registry::clone_pack_handle(request.pack), records->encoder, records->adaptor, records->llm,
                                         backend_of(request.placement.placement_class)};
            // The unified owner builds with the options its lane was checked with, here on the request's thread.
            const ggml_runtime::GraphRunnerOptions stages = funasr_nano_stage_runner_options(GBK::Gpu);
            return unified_lane(request, batch, stages) ? run_unified(request, key, std::move(inputs), *records, *features, stages)
                                                        : run_split(request, key, std::move(inputs), *records, *features);
        });
        if (!run) return std::move(run).failure();
        registry::TranscriptionResult out;
        out.text = decoded->text;
        // The whole text forms one segment. A duration of 7.5 gives 0 to 7.5, a negative one gives
        // 0 to 0, and an empty text still gets its segment.
        out.segments.push_back({.start = 0, .end = std::max(features->duration, 0.0f), .text = out.text});
        out.stop = decode_stop(*decoded);
        return out;
    }

    FunasrNanoOwnerPool<FunasrNanoEncoderAdapterRuntime, RuntimeKey> encoders_;
    FunasrNanoOwnerPool<FunasrNanoDecoderOwner, DecoderKey> decoders_;
    FunasrNanoOwnerPool<FunasrNanoUnifiedRuntime, FunasrNanoUnifiedRuntimeKey> unified_;
};

}  // namespace

// A single executor goes into the pair, so batch and streaming requests draw on the same owners.
// The memory budget is read once, when the pair is made.
registry::BuiltinExecutorPair new_funasr_nano_executors() {
    return registry::executor_pair(std::make_shared<FunasrNanoExecutor>(pools::available_memory_budget()));
}

}  // namespace vestral::models::funasr_nano
