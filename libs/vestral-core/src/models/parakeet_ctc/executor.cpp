/*
 * Joins the CTC request path to the shared owner pool and job machinery. A pack is first quoted,
 * then built from that quote into a runtime, and decode jobs later run on that runtime; the
 * finished pool and jobs go to the family executor.
 */
#include "models/parakeet_ctc/executor.h"

#include <utility>

#include "models/parakeet_ctc/request_path.h"
#include "models/parakeet/owner_jobs.h"
#include "registry/family_result.h"

namespace vestral::models::parakeet_ctc {

registry::BuiltinExecutorPair new_parakeet_ctc_executors() {
    auto pool = parakeet::parakeet_owner_pool<pools::NoExtras, ParakeetCtcPreparedRuntime>("vestral-parakeet-ctc-runtime-owner");
    auto jobs = parakeet::parakeet_owner_jobs<pools::NoExtras, ParakeetCtcPreparedRuntime>(
        [](bool) { return pools::NoExtras{}; },
        [](const ggml_runtime::RuntimeSource& source, bool, pools::NoExtras) { return quote_parakeet_ctc_pack(source); },
        [](const QuotedParakeetCtcPack& quoted, const ggml_runtime::RuntimeSource& source, bool accelerated, pools::NoExtras) {
            return build_parakeet_ctc_prepared_runtime(quoted, source, accelerated);
        });
    // The decode job has to be set before jobs is moved into the executor below. It works out the
    // phrase weights for each request and passes a default progress object.
    parakeet::set_parakeet_decode_jobs(jobs, [](ParakeetCtcPreparedRuntime& runtime, const registry::CtcJobInput& input) {
        const auto phrases = registry::weighted_bias_phrases(input.phrase_bias, input.hotword_boost, kParakeetCtcPhraseBoost);
        return run_parakeet_ctc_request(runtime, input.samples, phrases, input.word_timestamps, {});
    });
    return registry::make_ctc_family_executor(registry::kParakeetCtcTraits, std::move(pool), std::move(jobs));
}

}  // namespace vestral::models::parakeet_ctc
