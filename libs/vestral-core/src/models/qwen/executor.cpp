#include "models/qwen/executor.h"

#include <fmt/format.h>

#include <utility>

#include "ggml_runtime/runner_options.h"
#include "models/qwen/decoder_state_plan.h"
#include "models/qwen/request_path.h"
#include "models/qwen_decoder/reuse_graph.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "pools/owner_pool_table.h"
#include "pools/runtime_owner_key.h"
#include "registry/ctc_family_executor.h"
#include "registry/executor_planner.h"
#include "streaming/snapshot_family_session.h"

namespace vestral::models::qwen {

namespace {

using OwnerKey = pools::RuntimeOwnerKeyA;
using Owners = registry::CtcFamilyExecutor<OwnerKey, Qwen3AsrPreparedRuntime>;
using registry::CtcJobError;
using registry::ExecutorBindingError;
using registry::CtcJobInput;
using registry::CtcJobOutput;

constexpr registry::CtcFamilyTraits kQwen3AsrTraits{.executor_id = "qwen3-asr.ggml-executor.v1",
                                                    .streaming_executor_id = "qwen3-asr-ggml-snapshot-streaming-executor-v1",
                                                    .phrase_bias = true,
                                                    .passes_phrase_bias = true,
                                                    .language = true,
                                                    .word_timings = true,
                                                    .batch_release_clears = false};

// One owner holds a pack's encoder and decoder together; it takes the audio-encoder row's pool
// settings (four idle owners, two per key).
constexpr const char* kOwnerName = "vestral-qwen3-audio-encoder-owner";
constexpr std::uint32_t kQwen3AsrSampleRate = 16000;
constexpr std::string_view kQwen3AsrAdapterId = "ggml-family-qwen3-asr-runtime-v1";

ggml_runtime::GraphBackendKind backend_of(registry::PlacementClass placement) {
    return placement == registry::PlacementClass::Cpu ? ggml_runtime::GraphBackendKind::Cpu : ggml_runtime::GraphBackendKind::Gpu;
}

registry::CtcFamilyJobs<OwnerKey, Qwen3AsrPreparedRuntime> qwen3_asr_jobs() {
    registry::CtcFamilyJobs<OwnerKey, Qwen3AsrPreparedRuntime> jobs;
    jobs.owner_key = [](const registry::RequestExecutionPlan& plan, const std::optional<execution::ExecutionLaneKey>& lane) {
        return pools::runtime_owner_key<pools::NoExtras>(plan.pack.source, lane.value_or(execution::ExecutionLaneKey{}));
    };
    // The pack's bytes pass through the host once while the decoder's arena is filled.
    jobs.quote_bytes = [](const OwnerKey&, const registry::RequestExecutionPlan& plan) -> std::expected<std::uint64_t, std::string> {
        std::uint64_t bytes = 0;
        if (__builtin_mul_overflow(std::uint64_t{plan.pack.source.bytes().size()}, std::uint64_t{2}, &bytes)) {
            return std::unexpected(std::string("qwen3-asr retained system-memory byte sum overflowed"));
        }
        return bytes;
    };
    jobs.build = [](const OwnerKey&, registry::PackHandle pack, registry::ExecutionPlacement placement) {
        const std::uint64_t threads = ggml_runtime::env_ggml_cpu_threads(0, 0).value_or(1);
        return build_qwen3_asr_prepared_runtime(pack.source, backend_of(placement.placement_class), threads);
    };
    jobs.decode = [](Qwen3AsrPreparedRuntime& runtime, CtcJobInput input) -> std::expected<CtcJobOutput, CtcJobError> {
        registry::TranscriptionOptions options;
        options.language = input.language;
        options.word_timestamps = input.word_timestamps;
        options.hotwords = input.phrase_bias;
        auto result = run_qwen3_asr_request(runtime, input.samples, options, ggml_runtime::job_cancel_thread_local(), input.decoder_state_plan.get());
        qwen_decoder::release_qwen_decoder_working_set(runtime.decoder);
        if (!result) return std::unexpected(CtcJobError{std::move(result.error())});
        return CtcJobOutput{std::move(result->text), std::move(result->words), std::nullopt};
    };
    jobs.partial = [](Qwen3AsrPreparedRuntime& runtime, CtcJobInput input) -> std::expected<registry::CtcPartialResult, CtcJobError> {
        registry::TranscriptionOptions options;
        options.language = input.language;
        auto result = run_qwen3_asr_request(runtime, input.samples, options, ggml_runtime::job_cancel_thread_local());
        qwen_decoder::release_qwen_decoder_working_set(runtime.decoder);
        if (!result) return std::unexpected(CtcJobError{std::move(result.error())});
        return registry::CtcPartialResult{std::move(result->text)};
    };
    return jobs;
}

constexpr registry::DecoderStateComponent kQwenStateComponents[] = {{kQwen3SelfKvState, registry::DecoderStateKind::SelfAttentionKv}};

// The owner-pool executor with the family's decoder-state planner: the self-attention cache is
// sized from the pack's metadata before the request runs.
class Qwen3AsrExecutor final : public registry::BuiltinExecutor,
                               public registry::BuiltinStreamingExecutor,
                               public std::enable_shared_from_this<Qwen3AsrExecutor> {
public:
    explicit Qwen3AsrExecutor(std::shared_ptr<Owners> owners) : owners_(std::move(owners)) {}

    std::string_view executor_id() const override { return owners_->executor_id(); }
    registry::AdapterBindingStrategy adapter_binding_strategy() const override { return registry::AdapterBindingStrategy::Qwen3AsrLora; }
    std::expected<registry::AdapterBindingStrategy, ExecutorBindingError> resolve_adapter_binding(const registry::AdapterRoute&) const override {
        return registry::AdapterBindingStrategy::Qwen3AsrLora;
    }
    bool supports_phrase_bias() const override { return owners_->supports_phrase_bias(); }

    std::expected<std::optional<registry::DecoderStatePlanner>, ExecutorBindingError> decoder_state_planner(
        const registry::AdapterRoute& route) const override {
        return registry::executor_decoder_state_planner(*this, route, kQwen3AsrPlanningFamily, {std::begin(kQwenStateComponents), std::end(kQwenStateComponents)});
    }

    std::expected<registry::SharedDecoderStatePlan, ExecutorBindingError> plan_decoder_state(
        const registry::AdapterRoute& route, const registry::DecoderStatePlanRequest& request) const override {
        auto failed = [&](std::string reason) {
            return std::unexpected(ExecutorBindingError{ExecutorBindingError::ExecutorFailed{executor_id(), route.adapter_id, std::move(reason)}});
        };
        if (request.pack == nullptr) return failed("decoder-state planning requires a pack");
        const auto& source = request.pack->source;
        auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
        if (!metadata) return failed(metadata.error().message);
        const registry::TranscriptionOptions none;
        const Qwen3AsrDecoderStatePlanRequest planning{request.options ? *request.options : none,
                                                       {request.invocation.samples, request.invocation.sample_rate_hz, 1},
                                                       {request.envelope.max_samples, 0, request.envelope.sample_rate_hz, 1},
                                                       request.placement_class};
        auto planned = prepare_qwen3_asr_topology_from_pack(planning, *metadata);
        if (!planned) return std::unexpected(ExecutorBindingError{std::move(planned.error())});
        return std::make_shared<const registry::DecoderStatePlan>(registry::DecoderStatePlan{
            {std::begin(kQwenStateComponents), std::end(kQwenStateComponents)}, request.envelope, std::move(*planned)});
    }

    std::expected<registry::TranscriptionResult, ExecutorBindingError> execute(const registry::RequestExecutionPlan& request) const override {
        if (request.adapter_route.adapter_id != kQwen3AsrAdapterId) {
            return std::unexpected(ExecutorBindingError{ExecutorBindingError::ExecutorFailed{
                executor_id(), request.adapter_route.adapter_id,
                fmt::format("qwen3-asr ggml executor requires adapter '{}', got '{}'", kQwen3AsrAdapterId, request.adapter_route.adapter_id)}});
        }
        const auto& audio = request.audio;
        if (audio.sample_rate_hz != kQwen3AsrSampleRate || audio.channels > 1) {
            return std::unexpected(ExecutorBindingError{ExecutorBindingError::ExecutorFailed{
                executor_id(), request.adapter_route.adapter_id,
                fmt::format("qwen3-asr ggml executor currently supports only 16000Hz mono input, got sample_rate={} channels={}",
                            audio.sample_rate_hz, audio.channels)}});
        }
        return owners_->execute(request);
    }
    void release_pack(std::string_view pack_content_key) override { owners_->release_pack(pack_content_key); }
    void release_all() override { owners_->release_all(); }

    std::string_view streaming_executor_id() const override { return owners_->streaming_executor_id(); }
    // Each snapshot of a live session is one request of this executor.
    std::expected<std::unique_ptr<registry::StreamingSession>, ExecutorBindingError> start_session(
        const registry::StreamingSessionRequest& request) const override {
        auto self = shared_from_this();
        auto worker = streaming::start_snapshot_family_session(
            {"qwen3-asr", streaming_executor_id(), kQwen3AsrAdapterId,
             [self](const registry::RequestExecutionPlan& plan) { return self->execute(plan); }},
            request);
        if (!worker) return std::unexpected(std::move(worker.error()));
        return std::move(*worker);
    }
    void streaming_release_all() override { owners_->streaming_release_all(); }

private:
    std::shared_ptr<Owners> owners_;
};

}  // namespace

registry::BuiltinExecutorPair new_qwen3_asr_executors() {
    auto pool = pools::new_owner_pool<OwnerKey, actors::PinnedActorOwner<Qwen3AsrPreparedRuntime>>(*pools::owner_pool_row(kOwnerName),
                                                                                                   pools::available_memory_budget());
    return registry::executor_pair(
        std::make_shared<Qwen3AsrExecutor>(std::make_shared<Owners>(kQwen3AsrTraits, std::move(pool), qwen3_asr_jobs())));
}

}  // namespace vestral::models::qwen
