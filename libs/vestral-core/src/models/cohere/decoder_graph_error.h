#pragma once
// The error of every Cohere decoder graph: bad input, a bad weight projection, a failed build or
// run, and an overflowed shape.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "ggml_runtime/graph_error.h"

namespace vestral::models::cohere {

struct CohereDecoderGraphError {
    enum class Kind : std::uint8_t { InputInvalid, WeightProjectionInvalid, ConstructionFailed, ExecutionFailed, ShapeOverflowed };
    Kind kind;
    std::string text;  // the detail, or the stage name of a construction failure
    std::optional<ggml_runtime::GgmlCpuGraphError> graph{};  // ConstructionFailed only

    static CohereDecoderGraphError input_invalid(std::string text) { return {Kind::InputInvalid, std::move(text)}; }
    static CohereDecoderGraphError weight_projection_invalid(std::string text) { return {Kind::WeightProjectionInvalid, std::move(text)}; }
    static CohereDecoderGraphError construction_failed(std::string stage, ggml_runtime::GgmlCpuGraphError error) {
        return {Kind::ConstructionFailed, std::move(stage), std::move(error)};
    }
    static CohereDecoderGraphError execution_failed(std::string text) { return {Kind::ExecutionFailed, std::move(text)}; }
    static CohereDecoderGraphError shape_overflowed() { return {Kind::ShapeOverflowed, {}}; }

    std::string to_string() const;
};

inline std::unexpected<CohereDecoderGraphError> cohere_decoder_invalid(std::string text) {
    return std::unexpected(CohereDecoderGraphError::input_invalid(std::move(text)));
}
inline std::unexpected<CohereDecoderGraphError> cohere_decoder_op_failed(std::string stage, ggml_runtime::GgmlCpuGraphError error) {
    return std::unexpected(CohereDecoderGraphError::construction_failed(std::move(stage), std::move(error)));
}

}  // namespace vestral::models::cohere
