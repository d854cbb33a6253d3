/*
 * Turns a decoder failure into one line of text chosen by its kind. Only Construction also prints
 * the label of the stage that failed, and ShapeOverflow carries no detail. A kind outside the
 * listed ones gives an empty string.
 */
#include "models/firered_aed/decoder/decoder_error.h"

#include <fmt/format.h>

namespace vestral::models::firered_aed {

std::string FireRedAedDecoderError::to_string() const {
    switch (kind) {
        case Kind::MissingTensor: return fmt::format("firered-aed decoder weights: firered-aed decoder runtime is missing tensor '{}'", message);
        case Kind::InvalidInput: return fmt::format("firered-aed decoder input is invalid: {}", message);
        case Kind::Construction: return fmt::format("firered-aed decoder graph construction failed at '{}': {}", label, message);
        case Kind::Execution: return fmt::format("firered-aed decoder graph execution failed: {}", message);
        case Kind::ShapeOverflow: return "firered-aed decoder shape overflowed";
    }
    return {};
}

}  // namespace vestral::models::firered_aed
