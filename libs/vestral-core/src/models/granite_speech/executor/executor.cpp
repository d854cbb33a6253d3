/*
 * Fills in the hooks of the shared pack-lane executor for this model: quoting and building a
 * runtime, decoding a request, giving a partial text and planning decoder state. Decode and
 * partial go through one job function, which tests the keywords, then the planned cache spans, and
 * then runs the request on the runtime it is lent. The planning hook quotes the state that the job
 * function later reads back from the plan, so both have to agree on the state's id and kind.
 */
#include "models/granite_speech/executor/executor.h"

#include <utility>

#include "common/expected_chain.h"
#include "common/first_failure.h"

#include "models/granite_speech/decoder/state_topology.h"
#include "models/granite_speech/executor/decoder_state_plan.h"
#include "models/granite_speech/executor/prepared_runtime.h"
#include "models/granite_speech/executor/request.h"
#include "registry/executor_planner.h"
#include "streaming/pack_lane_ctc_jobs.h"

namespace vestral::models::granite_speech {

namespace {

using registry::CtcJobError;
using registry::CtcJobInput;
using registry::CtcJobOutput;

constexpr std::string_view kGraniteOwnerName = "vestral-granite-speech-runtime-owner";

std::expected<CtcJobOutput, CtcJobError> run_granite_job(GraniteSpeechPreparedRuntime& runtime, CtcJobInput input) {
    const auto job_error = [](std::string message) { return CtcJobError{std::move(message)}; };
    // Keywords are tested before anything is decoded. This refusal sets the error's two flags
    // itself, while failures of the later steps go through job_error and leave them at their
    // defaults.
    if (input.phrase_bias) {
        if (auto refused = granite_phrases_refusal(*input.phrase_bias)) return std::unexpected(CtcJobError{std::move(*refused), false, true});
    }
    FirstFailure<CtcJobError> job;
    std::optional<GranitePlannedSpans> planned;
    // Without a plan, planned stays empty and the request runs with no spans given. A plan that
    // fails its tests is recorded as the job's failure, and the decode below does not run.
    if (input.decoder_state_plan) planned = job.value([&] { return granite_planned_spans(*input.decoder_state_plan); }, job_error);
    auto decoded = job.value(
        [&] { return execute_granite_speech_request(runtime, granite_mono_samples(input.samples, input.channels), input.phrase_bias, planned); }, job_error);
    return std::move(job).result([&] {
        CtcJobOutput output{std::move(decoded->text), {}, std::nullopt};
        output.stop = registry::decode_stop_for_reason(decoded->stop_reason);
        return output;
    });
}

}  // namespace

registry::BuiltinExecutorPair new_granite_speech_executors() {
    auto jobs = streaming::pack_lane_ctc_jobs(build_granite_speech_runtime);
    // The owner key goes unused because the quote depends on the pack's source alone.
    jobs.quote = [](const streaming::PackLaneOwnerKey&, const registry::RequestExecutionPlan& plan) {
        return transform_value(quote_granite_speech_runtime(plan.pack.source), [](host_memory::HostStateQuote host) { return registry::CtcFamilyQuote{std::move(host)}; });
    };
    jobs.decode = run_granite_job;
    // A snapshot decodes the session's audio so far the same way.
    jobs.partial = [](GraniteSpeechPreparedRuntime& runtime, CtcJobInput input) {
        // Just the text is passed on; the stop reason is dropped, and a refusal or failure comes
        // through unchanged.
        return transform_value(run_granite_job(runtime, std::move(input)), [](CtcJobOutput output) { return registry::CtcPartialResult{std::move(output.text)}; });
    };
    jobs.decoder_states = {{kGraniteSelfKvState, registry::DecoderStateKind::SelfAttentionKv}};
    // The list is copied into the closure because jobs itself is moved away at the end. The copy
    // is made here, so decoder_states has to be filled in first.
    jobs.plan_decoder_state = [states = jobs.decoder_states](const registry::AdapterRoute& route, const registry::DecoderStatePlanRequest& request)
        -> std::expected<registry::SharedDecoderStatePlan, registry::ExecutorBindingError> {
        return registry::plan_decoder_state_from_pack(registry::kGraniteSpeechTraits.executor_id, route, request, states,
                                                      [&](const ggml_runtime::GgufMetadata& metadata) {
                                                          const std::optional<std::vector<std::string>> none;
                                                          // A request without options is planned for the
                                                          // prompt without keywords; hotwords lengthen the
                                                          // prompt and with it the planned span.
                                                          return quote_granite_decoder_state(metadata, request.options ? request.options->hotwords : none,
                                                                                            request.invocation, request.envelope);
                                                      });
    };
    return streaming::make_pack_lane_ctc_executor(registry::kGraniteSpeechTraits, kGraniteOwnerName, std::move(jobs));
}

}  // namespace vestral::models::granite_speech
