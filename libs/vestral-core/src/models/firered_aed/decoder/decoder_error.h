#pragma once
// The failures of the FireRed AED decoder's build, cross fill and steps.
#include <fmt/format.h>

#include <string>

#include "ggml_runtime/checked_ops/common.h"
#include "ggml_runtime/graph_stage_error.h"

namespace vestral::models::firered_aed {

using FireRedAedDecoderError = ggml_runtime::GraphStageError<"firered-aed decoder", ggml_runtime::StageWording::Construction>;

inline FireRedAedDecoderError missing_decoder_tensor(const std::string& name) {
    return FireRedAedDecoderError::refusal(fmt::format("weights: firered-aed decoder runtime is missing tensor '{}'", name));
}
// A refused graph step in the decoder's words.
inline FireRedAedDecoderError decoder_step_failed(const ggml_runtime::LabelledGraphError& e) { return FireRedAedDecoderError::graph_build(e.label, e.error); }
inline FireRedAedDecoderError invalid_decoder_input(std::string message) { return FireRedAedDecoderError::refusal("input is invalid: " + std::move(message)); }

}  // namespace vestral::models::firered_aed
