#pragma once
// The TDT predictor and joint weights of a pack, read whole onto the host through the TDT tensor
// contract and checked by element count.
#include <expected>

#include "models/fastconformer/weights.h"
#include "models/parakeet/pack_contract.h"
#include "models/parakeet_tdt/greedy.h"
#include "models/parakeet_tdt/predictor.h"

namespace vestral::models::parakeet_tdt {

std::expected<TdtPredictorWeights, fastconformer::ParakeetTdtWeightError> read_parakeet_tdt_predictor_weights(
    const ggml_runtime::GgufTensorReader& reader, const ParakeetTdtRuntimeConfig& config);
std::expected<TdtJointWeights, fastconformer::ParakeetTdtWeightError> read_parakeet_tdt_joint_weights(
    const ggml_runtime::GgufTensorReader& reader, const ParakeetTdtRuntimeConfig& config);

}  // namespace vestral::models::parakeet_tdt
