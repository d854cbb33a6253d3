#include "models/parakeet_tdt/executor.h"

#include <utility>

#include "models/parakeet/owner_jobs.h"
#include "models/parakeet_tdt/request_path.h"

namespace vestral::models::parakeet_tdt {

namespace {

using registry::CtcJobError;
using registry::CtcJobInput;
using registry::CtcJobOutput;

}  // namespace

registry::BuiltinExecutorPair new_parakeet_tdt_executors() {
    auto pool = parakeet::parakeet_owner_pool<ParakeetTdtPreparedRuntime>("vestral-parakeet-tdt-runtime-owner");
    auto jobs = parakeet::parakeet_owner_jobs<ParakeetTdtPreparedRuntime>(quote_parakeet_tdt_retained_bytes, build_parakeet_tdt_prepared_runtime);
    jobs.decode = [](ParakeetTdtPreparedRuntime& runtime, CtcJobInput input) -> std::expected<CtcJobOutput, CtcJobError> {
        auto result = run_parakeet_tdt_request(runtime, input.samples, input.word_timestamps, {}, {});
        if (!result) return std::unexpected(CtcJobError{std::move(result.error())});
        return CtcJobOutput{std::move(result->text), std::move(result->words), std::nullopt};
    };
    jobs.partial = [](ParakeetTdtPreparedRuntime& runtime, CtcJobInput input) -> std::expected<registry::CtcPartialResult, CtcJobError> {
        auto result = run_parakeet_tdt_request(runtime, input.samples, false, {}, {});
        if (!result) return std::unexpected(CtcJobError{std::move(result.error())});
        return registry::CtcPartialResult{std::move(result->text)};
    };
    return registry::make_ctc_family_executor(registry::kParakeetTdtTraits, std::move(pool), std::move(jobs));
}

}  // namespace vestral::models::parakeet_tdt
