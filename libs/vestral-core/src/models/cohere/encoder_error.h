#pragma once
// The error of building the Cohere encoder runtime and of running its graph.
#include <cstdint>
#include <string>

#include "ggml_runtime/graph_error.h"

namespace vestral::models::cohere {

struct CohereEncoderError {
    enum class Kind : std::uint8_t { InvalidFeatures, InvalidTensor, GraphConstruction, GraphExecution, ShapeOverflow };
    Kind kind;
    std::string name;     // InvalidTensor: the tensor; GraphConstruction: the stage label
    std::string shape{};  // InvalidTensor
    std::string message{};  // InvalidFeatures, InvalidTensor, GraphExecution
    ggml_runtime::GgmlCpuGraphError source{};  // GraphConstruction

    static CohereEncoderError invalid_features(std::string message) { return {Kind::InvalidFeatures, {}, {}, std::move(message)}; }
    static CohereEncoderError invalid_tensor(std::string name, std::string shape, std::string message) {
        return {Kind::InvalidTensor, std::move(name), std::move(shape), std::move(message)};
    }
    static CohereEncoderError construction(std::string stage, ggml_runtime::GgmlCpuGraphError source) {
        return {Kind::GraphConstruction, std::move(stage), {}, {}, std::move(source)};
    }
    static CohereEncoderError execution(std::string message) { return {Kind::GraphExecution, {}, {}, std::move(message)}; }
    static CohereEncoderError overflow() { return {Kind::ShapeOverflow, {}}; }
    std::string to_string() const;
};

}  // namespace vestral::models::cohere
