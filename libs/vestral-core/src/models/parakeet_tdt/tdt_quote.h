#pragma once
// The TDT prepared runtime's host quote (the shared encoder's, plus the host predictor and joint
// the runtime keeps, or the device decoder's host state) and the measures of the host records.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "models/parakeet/runtime_quote.h"
#include "models/parakeet_tdt/greedy.h"
#include "models/parakeet_tdt/predictor.h"

namespace vestral::models::parakeet_tdt {

inline constexpr std::uint64_t kPredictorLayerRecordBytes = sizeof(TdtLstmLayer);

std::expected<parakeet::ParakeetRuntimeQuote, parakeet::StageFailure> quote_parakeet_tdt_prepared_runtime(
    const ggml_runtime::GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index, const parakeet::ParakeetTdtRuntimeConfig& config,
    std::string_view content_id, bool use_device_decoder, bool resident_state);

std::expected<std::uint64_t, std::string> measure_tdt_predictor_retained_bytes(const TdtPredictorWeights& predictor);
std::expected<std::uint64_t, std::string> measure_tdt_joint_retained_bytes(const TdtJointWeights& joint);

}  // namespace vestral::models::parakeet_tdt
