#pragma once
// The error of every Granite decoder graph, of the session runner and of the decode session.
#include <cstdint>
#include <string>

#include "ggml_runtime/graph_error.h"

namespace vestral::models::granite_speech {

struct GraniteDecoderError {
    enum class Kind : std::uint8_t { Shape, MissingWeight, WeightSize, Graph };
    Kind kind;
    std::string text;   // Shape: the reason; MissingWeight, WeightSize: the tensor name; Graph: the graph error
    std::string label;  // Graph: the step that failed
    std::uint64_t found = 0, expected = 0;  // WeightSize

    static GraniteDecoderError shape(std::string text) { return {Kind::Shape, std::move(text), {}}; }
    static GraniteDecoderError missing(std::string name) { return {Kind::MissingWeight, std::move(name), {}}; }
    static GraniteDecoderError graph(std::string label, const ggml_runtime::GgmlCpuGraphError& e) {
        return {Kind::Graph, e.to_string(), std::move(label)};
    }
    std::string to_string() const;
};

}  // namespace vestral::models::granite_speech
