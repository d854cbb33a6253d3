#pragma once
// The encoder runtime of each variant from its checked configuration: CTC ends in the vocabulary
// head and always scales its input, TDT ends in the joint-space projection and scales when the
// pack says so.
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "models/fastconformer/encoder_graph.h"
#include "models/fastconformer/encoder_runtime.h"
#include "models/parakeet/frontend.h"
#include "models/parakeet/pack_contract.h"

namespace vestral::models::parakeet {

using EncoderRuntimeResult = std::expected<std::unique_ptr<fastconformer::FastConformerEncoderRuntime>, fastconformer::FastConformerEncoderError>;

EncoderRuntimeResult build_ctc_encoder_runtime(const fastconformer::FastConformerEncoderWeights& weights, const ParakeetCtcRuntimeConfig& config,
                                               const ggml_runtime::RuntimeSource& source, bool accelerated);
EncoderRuntimeResult build_tdt_encoder_runtime(const fastconformer::FastConformerEncoderWeights& weights, const ParakeetTdtRuntimeConfig& config,
                                               const ggml_runtime::RuntimeSource& source, bool accelerated);

// A request's encoder frames: the log-mel of its samples through the FastConformer.
std::expected<fastconformer::EncoderOutput, std::string> encode_parakeet_samples(const ParakeetMelFrontend& frontend,
                                                                                 fastconformer::FastConformerEncoderRuntime& encoder,
                                                                                 std::span<const float> samples);

}  // namespace vestral::models::parakeet
