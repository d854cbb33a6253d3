/*
 * Renders an encoder error as one line of text, worded by its kind: tensor errors give name and
 * shape, construction errors the graph step and its underlying error.
 */
#include "models/cohere/encoder_error.h"

#include <fmt/format.h>

namespace vestral::models::cohere {

std::string CohereEncoderError::to_string() const {
    switch (kind) {
        case Kind::InvalidFeatures: return fmt::format("cohere-transcribe encoder features are invalid: {}", message);
        case Kind::InvalidTensor: return fmt::format("cohere-transcribe encoder tensor '{}' has invalid shape {}: {}", name, shape, message);
        case Kind::GraphConstruction:
            return fmt::format("cohere-transcribe encoder graph construction failed at '{}': {}", name, source.to_string());
        case Kind::GraphExecution: return fmt::format("cohere-transcribe encoder graph execution failed: {}", message);
        // Leaves the switch for the fixed text below, so the function ends in a return.
        case Kind::ShapeOverflow: break;
    }
    return "cohere-transcribe encoder shape overflowed";
}

}  // namespace vestral::models::cohere
