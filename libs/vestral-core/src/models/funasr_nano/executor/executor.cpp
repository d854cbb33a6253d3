#include "models/funasr_nano/executor/executor.h"

#include <utility>

#include "models/funasr_nano/decoder/state_plan.h"
#include "models/funasr_nano/executor/request.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "pools/owner_pool_table.h"
#include "pools/runtime_owner_key.h"
#include "registry/ctc_family_executor.h"
#include "streaming/ctc_family_session.h"

namespace vestral::models::funasr_nano {

namespace {

using registry::CtcJobError;
using registry::CtcJobInput;
using registry::CtcJobOutput;
using FunasrNanoOwnerKey = pools::RuntimeOwnerKeyA;

constexpr std::string_view kOwnerName = "vestral-funasr-nano-encoder-adapter-owner";

}  // namespace

registry::BuiltinExecutorPair new_funasr_nano_executors() {
    auto pool = pools::new_owner_pool<FunasrNanoOwnerKey, actors::PinnedActorOwner<FunasrNanoRuntime>>(*pools::owner_pool_row(kOwnerName),
                                                                                                      pools::available_memory_budget());
    registry::CtcFamilyJobs<FunasrNanoOwnerKey, FunasrNanoRuntime> jobs;
    jobs.owner_key = [](const registry::RequestExecutionPlan& plan, const std::optional<execution::ExecutionLaneKey>& lane) {
        return pools::runtime_owner_key<pools::NoExtras>(plan.pack.source, lane.value_or(execution::ExecutionLaneKey{}));
    };
    jobs.quote = [](const FunasrNanoOwnerKey&, const registry::RequestExecutionPlan& plan) -> std::expected<registry::CtcFamilyQuote, std::string> {
        auto bytes = quote_funasr_nano_runtime(plan.pack.source);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return registry::CtcFamilyQuote{*bytes};
    };
    jobs.build = [](const FunasrNanoOwnerKey&, registry::PackHandle pack, registry::ExecutionPlacement placement, std::shared_ptr<void>) {
        return build_funasr_nano_runtime(pack.source, placement.placement_class != registry::PlacementClass::Cpu);
    };
    auto run = [](FunasrNanoRuntime& runtime, CtcJobInput input) -> std::expected<std::string, CtcJobError> {
        auto text = execute_funasr_nano_request(runtime, input.samples);
        if (!text) return std::unexpected(CtcJobError{std::move(text.error())});
        return std::move(*text);
    };
    jobs.decode = [run](FunasrNanoRuntime& runtime, CtcJobInput input) -> std::expected<CtcJobOutput, CtcJobError> {
        auto text = run(runtime, std::move(input));
        if (!text) return std::unexpected(std::move(text.error()));
        return CtcJobOutput{std::move(*text), {}, std::nullopt};
    };
    // A snapshot decodes the session's audio so far the same way.
    jobs.partial = [run](FunasrNanoRuntime& runtime, CtcJobInput input) -> std::expected<registry::CtcPartialResult, CtcJobError> {
        auto text = run(runtime, std::move(input));
        if (!text) return std::unexpected(std::move(text.error()));
        return registry::CtcPartialResult{std::move(*text)};
    };
    jobs.decoder_states = {{kFunasrNanoSelfKvState, registry::DecoderStateKind::SelfAttentionKv}};
    jobs.plan_decoder_state = [states = jobs.decoder_states](const registry::AdapterRoute& route, const registry::DecoderStatePlanRequest& request)
        -> std::expected<registry::SharedDecoderStatePlan, registry::ExecutorBindingError> {
        auto refused = [&](std::string message) {
            return std::unexpected(registry::ExecutorBindingError{
                registry::ExecutorBindingError::ExecutorFailed{registry::kFunasrNanoTraits.executor_id, route.adapter_id, std::move(message)}});
        };
        if (request.pack == nullptr) return refused("decoder-state planning requires a pack");
        const auto& source = request.pack->source;
        auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
        if (!metadata) return refused(metadata.error().message);
        auto planned = plan_funasr_nano_decoder_state(*metadata, request.invocation, request.envelope);
        if (!planned) return std::unexpected(registry::ExecutorBindingError{std::move(planned.error())});
        return std::make_shared<const registry::DecoderStatePlan>(registry::DecoderStatePlan{states, request.envelope, std::move(*planned)});
    };
    jobs.start_session = streaming::ctc_family_session_start<FunasrNanoOwnerKey, FunasrNanoRuntime>();
    return registry::make_ctc_family_executor(registry::kFunasrNanoTraits, std::move(pool), std::move(jobs));
}

}  // namespace vestral::models::funasr_nano
