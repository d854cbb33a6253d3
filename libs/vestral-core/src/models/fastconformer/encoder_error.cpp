/*
 * Makes the encoder's three kinds of failure and turns them into text. Each factory fills the
 * struct in member order and leaves the members its kind does not use empty, so to_string reads
 * just those its kind set.
 */
#include "models/fastconformer/encoder_error.h"

#include <fmt/format.h>

#include <utility>

namespace vestral::models::fastconformer {

FastConformerEncoderError FastConformerEncoderError::graph_build(ParakeetVariant v, std::string stage, ggml_runtime::GgmlCpuGraphError source) {
    return {v, Kind::GraphBuild, std::move(stage), std::move(source), {}};
}
FastConformerEncoderError FastConformerEncoderError::graph_execution(ParakeetVariant v, std::string message) {
    return {v, Kind::GraphExecution, {}, {}, std::move(message)};
}
FastConformerEncoderError FastConformerEncoderError::shape(ParakeetVariant v, std::string message) {
    return {v, Kind::Shape, {}, {}, std::move(message)};
}

std::string FastConformerEncoderError::to_string() const {
    // Looked up at print time, so a variant put on the error after it was made, as the runtime
    // build does, still names the right family.
    const char* family = variant_word(variant);
    switch (kind) {
        case Kind::GraphBuild: return fmt::format("{} encoder graph build failed at '{}': {}", family, stage, source.to_string());
        case Kind::GraphExecution: return fmt::format("{} encoder graph execution failed: {}", family, message);
        case Kind::Shape: return fmt::format("{} encoder shape error: {}", family, message);
    }
    return {};
}

}  // namespace vestral::models::fastconformer
