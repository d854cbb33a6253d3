/*
 * Connects the Parakeet-TDT runtime to the shared executor machinery: an owner pool, the jobs that
 * quote, build and run a runtime, and the executor pair made from both. The resident flag is
 * worked out first and then handed to both quote and build, so the two agree on the decoder's
 * layout.
 */
#include "models/parakeet_tdt/executor.h"

#include <utility>

#include "models/parakeet/owner_jobs.h"
#include "ggml_runtime/runner_options.h"
#include "models/parakeet_tdt/request_path.h"

namespace vestral::models::parakeet_tdt {

registry::BuiltinExecutorPair new_parakeet_tdt_executors() {
    auto pool = parakeet::parakeet_owner_pool<pools::OneFlag, ParakeetTdtPreparedRuntime>("vestral-parakeet-tdt-runtime-owner");
    // Runtimes with and without resident predictor state are different owners.
    auto jobs = parakeet::parakeet_owner_jobs<pools::OneFlag, ParakeetTdtPreparedRuntime>(
        [](bool accelerated) {
            const auto options = ggml_runtime::resolved_runner_options(
                accelerated ? ggml_runtime::GraphBackendKind::Gpu : ggml_runtime::GraphBackendKind::Cpu, {});
            // The flag depends on the options resolved for the chosen backend, and is stored as 0
            // or 1; the lambdas below turn it back with `!= 0`.
            return pools::OneFlag{static_cast<std::uint8_t>(use_tdt_resident_predictor_state(options))};
        },
        [](const ggml_runtime::RuntimeSource& source, bool accelerated, pools::OneFlag resident) {
            return quote_parakeet_tdt_pack(source, accelerated, resident.value != 0);
        },
        [](const QuotedParakeetTdtPack& quoted, const ggml_runtime::RuntimeSource& source, bool accelerated, pools::OneFlag resident) {
            return build_parakeet_tdt_prepared_runtime(quoted, source, accelerated, resident.value != 0);
        });
    // Has to be done before `jobs` is moved into the executor.
    parakeet::set_parakeet_decode_jobs(jobs, [](ParakeetTdtPreparedRuntime& runtime, const registry::CtcJobInput& input) {
        return run_parakeet_tdt_request(runtime, input.samples, input.word_timestamps, {}, {});
    });
    return registry::make_ctc_family_executor(registry::kParakeetTdtTraits, std::move(pool), std::move(jobs));
}

}  // namespace vestral::models::parakeet_tdt
