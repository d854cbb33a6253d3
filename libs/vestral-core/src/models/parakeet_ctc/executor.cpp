#include "models/parakeet_ctc/executor.h"

#include <utility>

#include "models/parakeet_ctc/request_path.h"
#include "models/parakeet/owner_jobs.h"

namespace vestral::models::parakeet_ctc {

namespace {

using registry::CtcJobError;
using registry::CtcJobInput;
using registry::CtcJobOutput;

}  // namespace

registry::BuiltinExecutorPair new_parakeet_ctc_executors() {
    auto pool = parakeet::parakeet_owner_pool<pools::NoExtras, ParakeetCtcPreparedRuntime>("vestral-parakeet-ctc-runtime-owner");
    auto jobs = parakeet::parakeet_owner_jobs<pools::NoExtras, ParakeetCtcPreparedRuntime>(
        [](bool) { return pools::NoExtras{}; },
        [](const ggml_runtime::RuntimeSource& source, bool, pools::NoExtras) { return quote_parakeet_ctc_pack(source); },
        [](const QuotedParakeetCtcPack& quoted, const ggml_runtime::RuntimeSource& source, bool accelerated, pools::NoExtras) {
            return build_parakeet_ctc_prepared_runtime(quoted, source, accelerated);
        });
    jobs.decode = [](ParakeetCtcPreparedRuntime& runtime, CtcJobInput input) -> std::expected<CtcJobOutput, CtcJobError> {
        auto result = run_parakeet_ctc_request(runtime, input.samples, input.phrase_bias, input.word_timestamps, {});
        if (!result) return std::unexpected(CtcJobError{std::move(result.error())});
        return CtcJobOutput{std::move(result->text), std::move(result->words), std::nullopt};
    };
    jobs.partial = [](ParakeetCtcPreparedRuntime& runtime, CtcJobInput input) -> std::expected<registry::CtcPartialResult, CtcJobError> {
        auto decoded = decode_parakeet_ctc_request(runtime, input.samples, input.phrase_bias, {});
        if (!decoded) return std::unexpected(CtcJobError{std::move(decoded.error())});
        return registry::CtcPartialResult{std::move(decoded->text)};
    };
    return registry::make_ctc_family_executor(registry::kParakeetCtcTraits, std::move(pool), std::move(jobs));
}

}  // namespace vestral::models::parakeet_ctc
