#pragma once
// The encoder weights of a Parakeet pack through its variant's tensor contract: the shared stack,
// then the CTC head or the TDT projection into the joint space, checked by element count.
#include <expected>

#include "models/fastconformer/weights.h"
#include "models/parakeet/pack_contract.h"

namespace vestral::models::parakeet {

std::expected<fastconformer::FastConformerEncoderWeights, fastconformer::ParakeetCtcWeightError> read_parakeet_ctc_encoder_weights(
    const ggml_runtime::GgufTensorReader& reader, const ParakeetCtcRuntimeConfig& config);
std::expected<fastconformer::FastConformerEncoderWeights, fastconformer::ParakeetTdtWeightError> read_parakeet_tdt_encoder_weights(
    const ggml_runtime::GgufTensorReader& reader, const ParakeetTdtRuntimeConfig& config);

}  // namespace vestral::models::parakeet
