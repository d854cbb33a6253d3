#include "models/qwen/executor.h"

#include <utility>

#include "ggml_runtime/runner_options.h"
#include "models/qwen/request_path.h"
#include "pools/owner_pool_table.h"
#include "pools/runtime_owner_key.h"
#include "registry/ctc_family_executor.h"

namespace vestral::models::qwen {

namespace {

using OwnerKey = pools::RuntimeOwnerKeyA;
using registry::CtcJobError;
using registry::CtcJobInput;
using registry::CtcJobOutput;

constexpr registry::CtcFamilyTraits kQwen3AsrTraits{.executor_id = "qwen3-asr.ggml-executor.v0",
                                                    .streaming_executor_id = "qwen3-asr-ggml-snapshot-streaming-executor-v1",
                                                    .language = true,
                                                    .word_timings = true,
                                                    .batch_release_clears = false};

constexpr const char* kOwnerName = "vestral-qwen3-audio-encoder-owner";

ggml_runtime::GraphBackendKind backend_of(registry::PlacementClass placement) {
    return placement == registry::PlacementClass::Cpu ? ggml_runtime::GraphBackendKind::Cpu : ggml_runtime::GraphBackendKind::Gpu;
}

registry::CtcFamilyJobs<OwnerKey, Qwen3AsrPreparedRuntime> qwen3_asr_jobs() {
    registry::CtcFamilyJobs<OwnerKey, Qwen3AsrPreparedRuntime> jobs;
    jobs.owner_key = [](const registry::RequestExecutionPlan& plan, const std::optional<execution::ExecutionLaneKey>& lane) {
        return pools::runtime_owner_key<pools::NoExtras>(plan.pack.source, lane.value_or(execution::ExecutionLaneKey{}));
    };
    // The pack's bytes pass through the host once while the decoder's arena is filled.
    jobs.quote_bytes = [](const registry::RequestExecutionPlan& plan) -> std::expected<std::uint64_t, std::string> {
        std::uint64_t bytes = 0;
        if (__builtin_mul_overflow(std::uint64_t{plan.pack.source.bytes().size()}, std::uint64_t{2}, &bytes)) {
            return std::unexpected(std::string("qwen3-asr retained system-memory byte sum overflowed"));
        }
        return bytes;
    };
    jobs.build = [](registry::PackHandle pack, registry::ExecutionPlacement placement) {
        const std::uint64_t threads = ggml_runtime::env_ggml_cpu_threads(0, 0).value_or(1);
        return build_qwen3_asr_prepared_runtime(pack.source, backend_of(placement.placement_class), threads);
    };
    jobs.decode = [](Qwen3AsrPreparedRuntime& runtime, CtcJobInput input) -> std::expected<CtcJobOutput, CtcJobError> {
        registry::TranscriptionOptions options;
        options.language = input.language;
        options.word_timestamps = input.word_timestamps;
        auto result = run_qwen3_asr_request(runtime, input.samples, options, ggml_runtime::job_cancel_thread_local());
        if (!result) return std::unexpected(CtcJobError{std::move(result.error())});
        return CtcJobOutput{std::move(result->text), std::move(result->words), std::nullopt};
    };
    jobs.partial = [](Qwen3AsrPreparedRuntime& runtime, CtcJobInput input) -> std::expected<registry::CtcPartialResult, CtcJobError> {
        registry::TranscriptionOptions options;
        options.language = input.language;
        auto result = run_qwen3_asr_request(runtime, input.samples, options, ggml_runtime::job_cancel_thread_local());
        if (!result) return std::unexpected(CtcJobError{std::move(result.error())});
        return registry::CtcPartialResult{std::move(result->text)};
    };
    return jobs;
}

}  // namespace

registry::BuiltinExecutorPair new_qwen3_asr_executors() {
    auto pool = pools::new_owner_pool<OwnerKey, actors::PinnedActorOwner<Qwen3AsrPreparedRuntime>>(*pools::owner_pool_row(kOwnerName),
                                                                                                   pools::available_memory_budget());
    return registry::make_ctc_family_executor(kQwen3AsrTraits, std::move(pool), qwen3_asr_jobs());
}

}  // namespace vestral::models::qwen
