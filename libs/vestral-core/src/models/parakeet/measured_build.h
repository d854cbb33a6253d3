#pragma once
// What both variants' prepared-runtime builds share: the tokenizer and the encoder runtime with
// the bytes they measure, and the build run under host-memory admission of its quote.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "common/first_failure.h"
#include "execution/native_execution_scope.h"
#include "host_memory/host_state_admission.h"
#include "models/fastconformer/encoder_runtime.h"
#include "models/parakeet/runtime_quote.h"
#include "models/parakeet/tokenizer.h"

namespace vestral::models::parakeet {

struct MeasuredEncoderBuild {
    ParakeetTokenizer tokenizer;
    std::uint64_t token_bytes = 0;
    std::uint64_t weight_bytes = 0;      // the host weights, gone once the runtime holds its own copy
    std::uint64_t descriptor_bytes = 0;  // the layer records the runtime keeps
    std::unique_ptr<fastconformer::FastConformerEncoderRuntime> encoder;
};

// `read()` gives the variant's checked host weights, `build(weights)` its encoder runtime.
template <class ReadWeights, class BuildEncoder>
std::expected<MeasuredEncoderBuild, std::string> build_measured_encoder(ParakeetVariant variant, const ggml_runtime::GgufMetadata& metadata,
                                                                        ReadWeights read, BuildEncoder build) {
    FirstFailure<std::string> f;
    MeasuredEncoderBuild out;
    out.tokenizer = f.then([&] { return build_parakeet_tokenizer(variant, metadata); });
    out.token_bytes = f.then([&] { return measure_parakeet_tokenizer_bytes(variant, out.tokenizer); });
    // The host weights last only until the encoder runtime holds its own copy.
    const fastconformer::FastConformerEncoderWeights weights = f.then(read);
    out.weight_bytes = f.then([&] { return measure_fastconformer_weight_bytes(weights); });
    out.encoder = f.then([&] { return build(weights); });
    out.descriptor_bytes = f.then([&] { return layer_descriptor_bytes(*out.encoder); });
    return f.result(std::move(out));
}

// A build's measured figures: retained = token table + graph records + the host decoder's predictor
// and joint (TDT on the host); peak = the largest of the retained bytes, token table + host weights
// + graph records, and token table + the quoted encoder construction peak.
struct MeasuredBuildBytes {
    std::uint64_t peak = 0;
    std::uint64_t retained = 0;
};
std::expected<MeasuredBuildBytes, std::string> measured_build_bytes(ParakeetVariant variant, const MeasuredEncoderBuild& encoder,
                                                                    std::uint64_t predictor_bytes, std::uint64_t joint_bytes,
                                                                    std::uint64_t quoted_encoder_peak);

// Reserves the quote, runs `build_measure` and keeps the reservation with the runtime, which
// releases it last; the build's own device claims join the cohort of its provisional host claim.
template <class BuildMeasure>
auto admit_parakeet_build(const host_memory::HostStateQuote& quote, BuildMeasure&& build_measure)
    -> std::expected<decltype(std::declval<typename std::invoke_result_t<BuildMeasure&>::value_type>().state), std::string> {
    execution::ProvisionalCohortGuard cohort;
    auto admitted = host_memory::admit_measured_host_state(
        quote, build_measure, [](const ggml_runtime::StageFailure& f) { return stage_failure_text(f); }, host_memory::HostAdmissionClock::system());
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    admitted->state.admission = std::move(admitted->admission);
    return std::move(admitted->state);
}

}  // namespace vestral::models::parakeet
