/*
 * Renders a decoder graph error as one line of text, worded by its kind.
 */
#include "models/cohere/decoder_graph_error.h"

#include <fmt/format.h>

namespace vestral::models::cohere {

std::string CohereDecoderGraphError::to_string() const {
    switch (kind) {
        case Kind::InputInvalid: return fmt::format("cohere-transcribe decoder graph input is invalid: {}", text);
        case Kind::WeightProjectionInvalid: return fmt::format("cohere-transcribe decoder graph weight projection is invalid: {}", text);
        case Kind::ConstructionFailed:
            // The text is the stage here and the detail comes from the nested graph error; without
            // one, nothing follows the colon.
            return fmt::format("cohere-transcribe decoder graph construction failed at '{}': {}", text, graph ? graph->to_string() : std::string());
        case Kind::ExecutionFailed: return fmt::format("cohere-transcribe decoder graph execution failed: {}", text);
        case Kind::ShapeOverflowed: return "cohere-transcribe decoder graph shape overflowed";
    }
    // Reached only when kind holds none of the enumerators.
    return {};
}

}  // namespace vestral::models::cohere
