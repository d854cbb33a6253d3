#pragma once
// The error of every Cohere decoder graph: bad input, a bad weight projection, a failed build or
// run, and an overflowed shape.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "ggml_runtime/checked_ops/common.h"
#include "ggml_runtime/graph_error.h"

namespace vestral::models::cohere {

struct CohereDecoderGraphError {
    enum class Kind : std::uint8_t { InputInvalid, WeightProjectionInvalid, ConstructionFailed, ExecutionFailed, ShapeOverflowed };
    Kind kind;
    std::string text;  // the detail, or the stage name of a construction failure
    std::optional<ggml_runtime::GgmlCpuGraphError> graph{};  // ConstructionFailed only
    bool runtime_poisoned = false;  // the runtime the failure came from can never serve again
    bool request_refused = false;   // the request's hot words or their weight, not the engine, are at fault

    static CohereDecoderGraphError input_invalid(std::string text) { return {Kind::InputInvalid, std::move(text)}; }
    static CohereDecoderGraphError weight_projection_invalid(std::string text) { return {Kind::WeightProjectionInvalid, std::move(text)}; }
    static CohereDecoderGraphError graph_build(std::string stage, ggml_runtime::GgmlCpuGraphError error) {
        return {Kind::ConstructionFailed, std::move(stage), std::move(error)};
    }
    static CohereDecoderGraphError execution_failed(std::string text) { return {Kind::ExecutionFailed, std::move(text)}; }
    static CohereDecoderGraphError execution_failed(const ggml_runtime::GgmlCpuGraphError& cause) {
        return {Kind::ExecutionFailed, cause.to_string(), std::nullopt, ggml_runtime::poisons_runtime(cause)};
    }
    static CohereDecoderGraphError shape_overflowed() { return {Kind::ShapeOverflowed, {}}; }

    std::string to_string() const;
};

// A lost device or a poisoned backend, scheduler or session behind the error.
inline bool poisons_runtime(const CohereDecoderGraphError& error) {
    return error.runtime_poisoned || (error.graph && ggml_runtime::poisons_runtime(*error.graph));
}

inline std::unexpected<CohereDecoderGraphError> cohere_decoder_invalid(std::string text) {
    return std::unexpected(CohereDecoderGraphError::input_invalid(std::move(text)));
}
inline std::unexpected<CohereDecoderGraphError> cohere_decoder_op_failed(std::string stage, ggml_runtime::GgmlCpuGraphError error) {
    return std::unexpected(CohereDecoderGraphError::graph_build(std::move(stage), std::move(error)));
}
inline std::unexpected<CohereDecoderGraphError> cohere_decoder_op_failed(const ggml_runtime::LabelledGraphError& error) {
    return cohere_decoder_op_failed(error.label, error.error);
}

}  // namespace vestral::models::cohere
