/*
 * Fills in the job table that the shared CTC executor runs for this family. Building and measuring
 * go straight to the family's functions, while quoting, decoding, partial results and alignment
 * are small adapters that unpack the job input and repack the result. Everything but the quote
 * works on a prepared runtime or makes one.
 */
#include "models/wav2vec2_ctc/executor/executor.h"

#include <utility>

#include "models/wav2vec2_ctc/executor/request.h"
#include "registry/family_result.h"
#include "streaming/pack_lane_ctc_jobs.h"

namespace vestral::models::wav2vec2_ctc {

namespace {

using registry::CtcJobError;
using registry::CtcJobInput;
using registry::CtcJobOutput;

constexpr std::string_view kOwnerName = "vestral-wav2vec2-ctc-runtime-owner";

// Decoding and partial results both take their phrases from here, so a live partial is biased the
// same way as the final text.
std::optional<std::vector<decoding::BiasPhrase>> job_phrases(const CtcJobInput& input) {
    return registry::weighted_bias_phrases(input.phrase_bias, input.hotword_boost, kWav2Vec2PhraseBoost);
}

}  // namespace

registry::BuiltinExecutorPair new_wav2vec2_ctc_executors() {
    auto jobs = streaming::pack_lane_ctc_jobs(build_wav2vec2_ctc_prepared_runtime);
    // The quote depends only on the pack's source; the owner key plays no part in it.
    jobs.quote = [](const streaming::PackLaneOwnerKey&, const registry::RequestExecutionPlan& plan) -> std::expected<registry::CtcFamilyQuote, std::string> {
        auto quote = quote_wav2vec2_ctc_runtime(plan.pack.source);
        if (!quote) return std::unexpected(std::move(quote.error()));
        return registry::CtcFamilyQuote{std::move(*quote)};
    };
    jobs.measure_retained = measure_wav2vec2_ctc_runtime_retained;
    jobs.decode = [](Wav2Vec2CtcPreparedRuntime& runtime, CtcJobInput input) -> std::expected<CtcJobOutput, CtcJobError> {
        auto result = execute_wav2vec2_ctc_request(runtime, input.samples, job_phrases(input), input.word_timestamps);
        if (!result) return std::unexpected(std::move(result.error()));
        return CtcJobOutput{std::move(result->text), std::move(result->words), std::nullopt};
    };
    // Runs the same encoder and decode as a full request but stops at the text, without grouping
    // words.
    jobs.partial = [](Wav2Vec2CtcPreparedRuntime& runtime, CtcJobInput input) -> std::expected<registry::CtcPartialResult, CtcJobError> {
        auto decoded = run_wav2vec2_ctc_encoder(runtime, input.samples, job_phrases(input));
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        return registry::CtcPartialResult{std::move(decoded->text)};
    };
    // Alignment takes the words as given, so phrase bias does not apply.
    jobs.align = [](Wav2Vec2CtcPreparedRuntime& runtime, CtcJobInput input) {
        return align_wav2vec2_ctc_words(runtime, input.samples, input.align_words);
    };
    return streaming::make_pack_lane_ctc_executor(registry::kWav2Vec2CtcTraits, kOwnerName, std::move(jobs));
}

}  // namespace vestral::models::wav2vec2_ctc
