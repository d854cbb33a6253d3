#pragma once
// The error of building the Cohere encoder runtime and of running its graph.
#include <fmt/format.h>

#include <string>

#include "ggml_runtime/graph_stage_error.h"

namespace vestral::models::cohere {

using CohereEncoderError = ggml_runtime::GraphStageError<"cohere-transcribe encoder", ggml_runtime::StageWording::Construction>;

inline CohereEncoderError invalid_encoder_features(std::string message) { return CohereEncoderError::refusal("features are invalid: " + std::move(message)); }
inline CohereEncoderError invalid_encoder_tensor(const std::string& name, const std::string& shape, const std::string& message) {
    return CohereEncoderError::refusal(fmt::format("tensor '{}' has invalid shape {}: {}", name, shape, message));
}

}  // namespace vestral::models::cohere
