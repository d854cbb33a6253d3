/*
 * Assembles the SenseVoice executors by plugging this family's jobs into the shared pack-lane CTC
 * executor. The quote job parses the pack and checks its contract to tell how much host memory a
 * runtime keeps, while the decode and partial jobs run samples on a runtime handed to them. Both
 * decoding jobs turn language and phrase bias into the same arguments, so a partial and a final
 * result start from the same settings.
 */
#include "models/sensevoice/executor.h"

#include <utility>

#include "common/first_failure.h"
#include "models/sensevoice/request.h"
#include "models/sensevoice/runtime_quote.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "registry/family_result.h"
#include "streaming/pack_lane_ctc_jobs.h"

namespace vestral::models::sensevoice {

namespace {

using registry::CtcJobError;
using registry::CtcJobInput;
using registry::CtcJobOutput;

constexpr std::string_view kOwnerName = "vestral-sensevoice-runtime-owner";

std::optional<std::string_view> job_language(const CtcJobInput& input) {
    if (!input.language) return std::nullopt;
    // The view borrows its characters, so the text behind input.language must outlive the request
    // call that receives it.
    return *input.language;
}

std::optional<std::vector<decoding::BiasPhrase>> job_phrases(const CtcJobInput& input) {
    return registry::weighted_bias_phrases(input.phrase_bias, input.hotword_boost, kSenseVoicePhraseBoost);
}

// What a runtime of the pack keeps on the host (its weights stay in the pack's mapped buffers);
// refused before any thread starts when the pack breaks the runtime contract.
std::expected<std::uint64_t, std::string> quote_retained_bytes(const ggml_runtime::RuntimeSource& source) {
    // The steps build on each other: geometry comes from the metadata, and the quote needs
    // metadata, index and geometry. Parser errors are reduced to their message so that one string
    // type carries whichever step failed.
    FirstFailure<std::string> run;
    const auto message = [](const auto& e) { return e.message; };
    const auto metadata = run.take([&] { return ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits); }, message);
    const auto index = run.take([&] { return ggml_runtime::parse_gguf_tensor_index(source, ggml_runtime::kRuntimePackParseLimits); }, message);
    const auto geometry = run.take([&] { return check_sensevoice_runtime_contract(metadata); }, prefixed(""));
    const auto quote = run.take([&] { return quote_sensevoice_prepared_runtime(metadata, index, geometry, source.path_text()); });
    return std::move(run).result(quote.retained_bytes);
}

}  // namespace

registry::BuiltinExecutorPair new_sensevoice_executors() {
    auto jobs = streaming::pack_lane_ctc_jobs(bind_sensevoice_encoder_weights);
    // The owner key is ignored, as the figure is worked out from the plan's pack source alone.
    jobs.quote = [](const streaming::PackLaneOwnerKey&, const registry::RequestExecutionPlan& plan) { return quote_retained_bytes(plan.pack.source); };
    jobs.decode = [](SenseVoiceRuntime& runtime, CtcJobInput input) -> std::expected<CtcJobOutput, CtcJobError> {
        // The language returned is the one in the result, not the one requested; the output's
        // middle field is left empty.
        auto result = validate_sensevoice_request(runtime, input.samples, job_language(input), job_phrases(input), {});
        if (!result) return std::unexpected(std::move(result.error()));
        return CtcJobOutput{std::move(result->text), {}, std::move(result->language)};
    };
    jobs.partial = [](SenseVoiceRuntime& runtime, CtcJobInput input) -> std::expected<registry::CtcPartialResult, CtcJobError> {
        // Unlike decode, this calls the run step directly and passes on its text alone, without a
        // language.
        auto decoded = run_sensevoice_request(runtime, input.samples, job_language(input), job_phrases(input), {});
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        return registry::CtcPartialResult{std::move(decoded->text)};  // the family executor strips the tags
    };
    return streaming::make_pack_lane_ctc_executor(registry::kSenseVoiceTraits, kOwnerName, std::move(jobs));
}

}  // namespace vestral::models::sensevoice
