/*
 * Maps each kind of encoder failure to one line of text, with the tensor name, graph label or
 * message filled in where the kind uses one.
 */
#include "models/firered_aed/encoder/encoder_error.h"

#include <fmt/format.h>

namespace vestral::models::firered_aed {

std::string FireRedAedEncoderError::to_string() const {
    switch (kind) {
        case Kind::MissingTensor: return fmt::format("firered-aed encoder weights: firered-aed encoder runtime is missing tensor '{}'", message);
        case Kind::NoInputFrame: return "firered-aed encoder requires at least one input frame";
        case Kind::Construction: return fmt::format("firered-aed encoder graph construction failed at '{}': {}", label, message);
        case Kind::Execution: return fmt::format("firered-aed encoder graph execution failed: {}", message);
        case Kind::ShapeOverflow: return "firered-aed encoder shape overflowed";
    }
    // Reached just for a kind outside the listed cases, which gives empty text.
    return {};
}

}  // namespace vestral::models::firered_aed
