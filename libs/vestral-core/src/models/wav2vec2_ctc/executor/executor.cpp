#include "models/wav2vec2_ctc/executor/executor.h"

#include <utility>

#include "models/wav2vec2_ctc/executor/request.h"
#include "pools/owner_pool_table.h"
#include "pools/runtime_owner_key.h"
#include "registry/ctc_family_executor.h"
#include "streaming/ctc_family_session.h"

namespace vestral::models::wav2vec2_ctc {

namespace {

using registry::CtcJobError;
using registry::CtcJobInput;
using registry::CtcJobOutput;
using Wav2Vec2OwnerKey = pools::RuntimeOwnerKeyA;

constexpr std::string_view kOwnerName = "vestral-wav2vec2-ctc-runtime-owner";

}  // namespace

registry::BuiltinExecutorPair new_wav2vec2_ctc_executors() {
    auto pool = pools::new_owner_pool<Wav2Vec2OwnerKey, actors::PinnedActorOwner<Wav2Vec2CtcPreparedRuntime>>(*pools::owner_pool_row(kOwnerName),
                                                                                                              pools::available_memory_budget());
    registry::CtcFamilyJobs<Wav2Vec2OwnerKey, Wav2Vec2CtcPreparedRuntime> jobs;
    jobs.owner_key = registry::pack_lane_owner_key;
    jobs.quote = [](const Wav2Vec2OwnerKey&, const registry::RequestExecutionPlan& plan) -> std::expected<registry::CtcFamilyQuote, std::string> {
        auto quote = quote_wav2vec2_ctc_runtime(plan.pack.source);
        if (!quote) return std::unexpected(std::move(quote.error()));
        return registry::CtcFamilyQuote{std::move(*quote)};
    };
    jobs.build = [](const Wav2Vec2OwnerKey&, registry::PackHandle pack, registry::ExecutionPlacement placement, std::shared_ptr<void>) {
        return build_wav2vec2_ctc_prepared_runtime(pack.source, placement.placement_class != registry::PlacementClass::Cpu);
    };
    jobs.measure_retained = measure_wav2vec2_ctc_runtime_retained;
    jobs.decode = [](Wav2Vec2CtcPreparedRuntime& runtime, CtcJobInput input) -> std::expected<CtcJobOutput, CtcJobError> {
        auto result = execute_wav2vec2_ctc_request(runtime, input.samples, input.phrase_bias, input.word_timestamps);
        if (!result) return std::unexpected(CtcJobError{std::move(result.error())});
        return CtcJobOutput{std::move(result->text), std::move(result->words), std::nullopt};
    };
    jobs.partial = [](Wav2Vec2CtcPreparedRuntime& runtime, CtcJobInput input) -> std::expected<registry::CtcPartialResult, CtcJobError> {
        auto decoded = run_wav2vec2_ctc_encoder(runtime, input.samples, input.phrase_bias);
        if (!decoded) return std::unexpected(CtcJobError{std::move(decoded.error())});
        return registry::CtcPartialResult{std::move(decoded->text)};
    };
    jobs.align = [](Wav2Vec2CtcPreparedRuntime& runtime, CtcJobInput input) {
        return align_wav2vec2_ctc_words(runtime, input.samples, input.align_words);
    };
    jobs.start_session = streaming::ctc_family_session_start<Wav2Vec2OwnerKey, Wav2Vec2CtcPreparedRuntime>();
    return registry::make_ctc_family_executor(registry::kWav2Vec2CtcTraits, std::move(pool), std::move(jobs));
}

}  // namespace vestral::models::wav2vec2_ctc
