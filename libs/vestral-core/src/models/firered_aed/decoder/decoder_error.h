#pragma once
// The failures of the FireRed AED decoder's build, cross fill and steps, with their display texts.
#include <cstdint>
#include <string>

#include "ggml_runtime/graph_error.h"

namespace vestral::models::firered_aed {

struct FireRedAedDecoderError {
    enum class Kind : std::uint8_t { MissingTensor, InvalidInput, Construction, Execution, ShapeOverflow };
    Kind kind;
    std::string label;    // Construction: the stage
    std::string message;  // MissingTensor: the name; else the guard's or the graph error's text
    std::string to_string() const;

    static FireRedAedDecoderError missing(std::string name) { return {Kind::MissingTensor, {}, std::move(name)}; }
    static FireRedAedDecoderError invalid(std::string message) { return {Kind::InvalidInput, {}, std::move(message)}; }
    static FireRedAedDecoderError construction(std::string label, const ggml_runtime::GgmlCpuGraphError& e) {
        return {Kind::Construction, std::move(label), e.to_string()};
    }
    static FireRedAedDecoderError execution(std::string message) { return {Kind::Execution, {}, std::move(message)}; }
    static FireRedAedDecoderError overflow() { return {Kind::ShapeOverflow, {}, {}}; }
};

}  // namespace vestral::models::firered_aed
