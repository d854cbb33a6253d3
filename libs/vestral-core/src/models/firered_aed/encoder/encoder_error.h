#pragma once
// The failures of the FireRed conformer encoder's build and runs.
#include <fmt/format.h>

#include <string>

#include "ggml_runtime/graph_stage_error.h"

namespace vestral::models::firered_aed {

using FireRedAedEncoderError = ggml_runtime::GraphStageError<"firered-aed encoder", ggml_runtime::StageWording::Construction>;

inline FireRedAedEncoderError missing_encoder_tensor(const std::string& name) {
    return FireRedAedEncoderError::refusal(fmt::format("weights: firered-aed encoder runtime is missing tensor '{}'", name));
}

}  // namespace vestral::models::firered_aed
