#include "models/funasr_nano/executor/executor.h"

#include <utility>

#include "actors/call_pinned_actor.h"
#include "execution/request_inputs.h"
#include "ggml_runtime/job_cancel.h"
#include "ggml_runtime/runner_options.h"
#include "execution/execution_device.h"
#include "models/funasr_nano/decoder/state_plan.h"
#include "models/funasr_nano/executor/request.h"
#include "pools/owner_pool_table.h"
#include "registry/adapterless_executor.h"
#include "registry/ctc_family_executor.h"
#include "registry/executor_planner.h"
#include "registry/unified_gpu_lane.h"
#include "streaming/snapshot_family_session.h"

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
    return pools::new_owner_pool<Key, actors::PinnedActorOwner<State>>(*pools::owner_pool_row(name), idle_byte_limit);
}

GBK backend_of(registry::PlacementClass placement) { return placement == registry::PlacementClass::Cpu ? GBK::Cpu : GBK::Gpu; }

// The device of the request's lane for its own placement byte, which the key keeps: a CPU request
// leaves a CPU-only or hybrid lane's device for the CPU, and a CPU and a GPU request on one lane
// never share an owner built for the other.
execution::ExecutionLaneKey request_device(const registry::RequestExecutionPlan& request) {
    const auto backend = static_cast<execution::LaneBackend>(request.placement.placement_class);
    if (!request.session_context || !request.session_context->execution_lane) return execution::select_execution_device(backend);
    const execution::ExecutionLaneKey& lane = *request.session_context->execution_lane;
    auto placement = static_cast<execution::LanePlacement>(lane.placement);
    if (backend == execution::LaneBackend::Cpu && placement == execution::LanePlacement::Hybrid) placement = execution::LanePlacement::CpuOnly;
    return execution::coarse_cpu_execution_target(lane, backend, placement);
}

// The greedy driver's end: the stop token, a repeat, or the token budget used up.
registry::DecodeStop decode_stop(const decoding::Seq2SeqGreedyOutput& out) {
    using decoding::DecodeStopReason;
    if (out.stopped_on_degenerate_repeat) return registry::decode_stop_for_reason(DecodeStopReason::RepetitionStop);
    return registry::decode_stop_for_reason(out.tokens.size() >= kFunasrNanoGenerationBudget ? DecodeStopReason::BudgetUsedUp
                                                                                              : DecodeStopReason::EndToken);
}

class FunasrNanoExecutor final : public registry::AdapterlessExecutor, public std::enable_shared_from_this<FunasrNanoExecutor> {
public:
    // The three pools share one reading of the available memory.
    explicit FunasrNanoExecutor(std::uint64_t idle_byte_limit)
        : encoders_(new_pool<FunasrNanoEncoderAdapterRuntime, RuntimeKey>(kEncoderAdapterOwnerName, idle_byte_limit)),
          decoders_(new_pool<FunasrNanoDecoderOwner, DecoderKey>(kDecoderOwnerName, idle_byte_limit)),
          unified_(new_pool<FunasrNanoUnifiedRuntime, DecoderKey>(kUnifiedOwnerName, idle_byte_limit)) {}

    std::string_view executor_id() const override { return kFunasrNanoExecutorId; }
    bool supports_phrase_bias() const override { return false; }
    std::expected<std::optional<registry::DecoderStatePlanner>, ExecutorBindingError> decoder_state_planner(
        const registry::AdapterRoute& route) const override {
        return registry::executor_decoder_state_planner(*this, route, "funasr-nano", {std::begin(kStates), std::end(kStates)});
    }
    std::expected<registry::SharedDecoderStatePlan, ExecutorBindingError> plan_decoder_state(const registry::AdapterRoute& route,
                                                                                            const registry::DecoderStatePlanRequest& request) const override {
        return registry::plan_decoder_state_from_pack(kFunasrNanoExecutorId, route, request, kStates, [&](const ggml_runtime::GgufMetadata& metadata) {
            return plan_funasr_nano_decoder_state(metadata, request.invocation, request.envelope, request.placement_class);
        });
    }

    std::expected<registry::TranscriptionResult, ExecutorBindingError> execute(const registry::RequestExecutionPlan& request) const override {
        return run(request, true, kFunasrNanoExecutorId);
    }

    void release_pack(std::string_view pack_content_key) override {
        pools::release_owner_pools(pack_content_key, encoders_, decoders_, unified_);
    }
    void release_all() override {
        pools::purge_owner_pools(encoders_, decoders_, unified_);
    }

    std::string_view streaming_executor_id() const override { return kFunasrNanoStreamingExecutorId; }
    // Each snapshot re-decodes the audio heard so far as one request, on the split owners.
    std::expected<std::unique_ptr<registry::StreamingSession>, ExecutorBindingError> start_session(
        const registry::StreamingSessionRequest& request) const override {
        auto self = shared_from_this();
        return streaming::start_snapshot_family_session(
            {"funasr-nano", kFunasrNanoStreamingExecutorId, kFunasrNanoAdapterId,
             [self](const registry::RequestExecutionPlan& plan) { return self->run(plan, false, kFunasrNanoStreamingExecutorId); }},
            request);
    }
    void streaming_release_all() override { release_all(); }

private:
    // One owner for all three stages only for a batch request placed on the GPU, on a thread
    // pinned to an accelerator whose runners are unscheduled.
    static bool unified_lane(const registry::RequestExecutionPlan& request, bool batch) {
        return batch && registry::pinned_unified_gpu_lane(request, {ggml_runtime::funasr_nano_encoder_runner_options(GBK::Gpu),
                                                                    ggml_runtime::resolved_runner_options(GBK::Gpu, {})});
    }

    // Runs `job` on the checked-out owner's actor; an actor failure is the stage role's ownership failure.
    template <class State, class Key, class Job>
    static auto call(pools::ExclusiveOwnerCheckout<Key, actors::PinnedActorOwner<State>>& checkout, std::string_view role, Job job)
        -> std::invoke_result_t<Job&, State&> {
        auto result = actors::call_pinned_actor(checkout.owner(), job);
        if (!result) return std::unexpected(Error{K::RuntimeOwnership, result.error().to_string(), std::string(role)});
        return std::move(*result);
    }

    static auto decode_with(const FunasrNanoPackRecords& records, FunasrNanoDecodeJob& job) {
        return [&records, &job, control = execution::current_request_inputs().cancel_token](FunasrNanoDecoderRuntime& rt) {
            return decode_funasr_nano_request(rt.decoder, rt.embedding, *records.tokenizer, std::move(job), control);
        };
    }

    std::expected<decoding::Seq2SeqGreedyOutput, Error> run_split(const registry::RequestExecutionPlan& request, const pools::RuntimeOwnerKeyA& key,
                                                                  FunasrNanoOwnerInputs inputs, const FunasrNanoPackRecords& records,
                                                                  const FunasrNanoEncoderInput& features) const {
        std::expected<FunasrNanoAudioTokens, Error> audio = std::unexpected(Error{});
        {  // the encoder-adapter owner goes back before the prompt is built
            auto checkout = checkout_exclusive_owner_funasr_encoder_adapter(encoders_, key, clone(inputs));
            if (!checkout) return std::unexpected(std::move(checkout.error()));
            audio = call(*checkout, "encoder-adapter",
                         [&](FunasrNanoEncoderAdapterRuntime& rt) { return run_funasr_nano_encoder_adaptor(rt, features, records.adaptor); });
        }
        if (!audio) return std::unexpected(std::move(audio.error()));
        auto job = funasr_nano_decode_job(records, std::move(*audio), request.decoder_state_plan.get());
        if (!job) return std::unexpected(std::move(job.error()));
        const DecoderKey decoder_key{key.execution_services, key.content_id, key.device, {request.placement.accelerator_preference}};
        auto checkout = checkout_exclusive_owner_funasr_decoder(decoders_, decoder_key, std::move(inputs));
        if (!checkout) return std::unexpected(std::move(checkout.error()));
        auto decode = decode_with(records, *job);
        return call(*checkout, "decoder", [&decode](FunasrNanoDecoderOwner& owner) { return decode(owner.runtime); });
    }

    std::expected<decoding::Seq2SeqGreedyOutput, Error> run_unified(const registry::RequestExecutionPlan& request, const pools::RuntimeOwnerKeyA& key,
                                                                    FunasrNanoOwnerInputs inputs, const FunasrNanoPackRecords& records,
                                                                    const FunasrNanoEncoderInput& features) const {
        const DecoderKey unified_key{key.execution_services, key.content_id, key.device, {request.placement.accelerator_preference}};
        auto checkout = checkout_exclusive_owner_funasr_unified(unified_, unified_key, std::move(inputs));
        if (!checkout) return std::unexpected(std::move(checkout.error()));
        auto audio = call(*checkout, "unified-encoder-adapter",
                          [&](FunasrNanoUnifiedRuntime& rt) { return run_funasr_nano_encoder_adaptor(rt.stages, features, records.adaptor); });
        if (!audio) return std::unexpected(std::move(audio.error()));
        auto job = funasr_nano_decode_job(records, std::move(*audio), request.decoder_state_plan.get());
        if (!job) return std::unexpected(std::move(job.error()));
        auto decode = decode_with(records, *job);
        return call(*checkout, "unified-decoder", [&decode](FunasrNanoUnifiedRuntime& rt) { return decode(rt.decoder); });
    }

    static FunasrNanoOwnerInputs clone(const FunasrNanoOwnerInputs& in) {
        return {registry::clone_pack_handle(in.pack), in.encoder, in.adaptor, in.llm, in.placement};
    }

    std::expected<registry::TranscriptionResult, Error> run_request(const registry::RequestExecutionPlan& request, bool batch) const {
        if (request.adapter_route.adapter_id != kFunasrNanoAdapterId) {
            return std::unexpected(Error{K::RuntimeFamilyMismatch, std::string(request.adapter_route.adapter_id)});
        }
        auto records = read_funasr_nano_pack_records(request.pack.source);
        if (!records) return std::unexpected(std::move(records.error()));
        auto features = funasr_nano_encoder_input(registry::ctc_window_samples(request.audio), request.audio.sample_rate_hz, records->encoder);
        if (!features) return std::unexpected(std::move(features.error()));
        const auto key = pools::runtime_owner_key<pools::NoExtras>(request.pack.source, request_device(request));
        FunasrNanoOwnerInputs inputs{registry::clone_pack_handle(request.pack), records->encoder, records->adaptor, records->llm,
                                     backend_of(request.placement.placement_class)};
        auto decoded = unified_lane(request, batch) ? run_unified(request, key, std::move(inputs), *records, *features)
                                                    : run_split(request, key, std::move(inputs), *records, *features);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        registry::TranscriptionResult out;
        out.text = decoded->text;
        out.segments.push_back({.start = 0, .end = std::max(features->duration, 0.0f), .text = out.text});
        out.stop = decode_stop(*decoded);
        return out;
    }

    std::expected<registry::TranscriptionResult, ExecutorBindingError> run(const registry::RequestExecutionPlan& request, bool batch,
                                                                           std::string_view component) const {
        auto result = run_request(request, batch);
        if (!result) return std::unexpected(funasr_nano_registry_error(result.error(), component, request.adapter_route.adapter_id));
        return std::move(*result);
    }

    FunasrNanoOwnerPool<FunasrNanoEncoderAdapterRuntime, RuntimeKey> encoders_;
    FunasrNanoOwnerPool<FunasrNanoDecoderOwner, DecoderKey> decoders_;
    FunasrNanoOwnerPool<FunasrNanoUnifiedRuntime, DecoderKey> unified_;
};

}  // namespace

registry::BuiltinExecutorPair new_funasr_nano_executors() {
    return registry::executor_pair(std::make_shared<FunasrNanoExecutor>(pools::available_memory_budget()));
}

}  // namespace vestral::models::funasr_nano
