/*
 * Renders a decoder error as display text, one wording per kind, reading only the fields that
 * belong to that kind.
 */
#include "models/granite_speech/decoder/decoder_error.h"

#include <fmt/format.h>

namespace vestral::models::granite_speech {

std::string GraniteDecoderError::to_string() const {
    switch (kind) {
        case Kind::Shape: return fmt::format("granite-speech decoder shape error: {}", text);
        case Kind::MissingWeight: return fmt::format("granite-speech decoder missing weight tensor '{}'", text);
        case Kind::WeightSize: return fmt::format("granite-speech decoder weight '{}' has {} values, expected {}", text, found, expected);
        // Graph breaks out to the return below the switch, which also gives the function a result
        // on that path.
        case Kind::Graph: break;
    }
    return fmt::format("granite-speech decoder GGML backend failed at {}: {}", label, text);
}

}  // namespace vestral::models::granite_speech
