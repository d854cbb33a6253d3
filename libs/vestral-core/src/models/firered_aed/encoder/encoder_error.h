#pragma once
// The failures of the FireRed conformer encoder's build and runs, with their display texts.
#include <cstdint>
#include <string>

#include "ggml_runtime/graph_error.h"

namespace vestral::models::firered_aed {

struct FireRedAedEncoderError {
    enum class Kind : std::uint8_t { MissingTensor, NoInputFrame, Construction, Execution, ShapeOverflow };
    Kind kind;
    std::string label;    // Construction: the stage
    std::string message;  // MissingTensor: the name; Construction, Execution: the graph error's text
    std::string to_string() const;

    static FireRedAedEncoderError missing(std::string name) { return {Kind::MissingTensor, {}, std::move(name)}; }
    static FireRedAedEncoderError construction(std::string label, const ggml_runtime::GgmlCpuGraphError& e) {
        return {Kind::Construction, std::move(label), e.to_string()};
    }
    static FireRedAedEncoderError execution(std::string message) { return {Kind::Execution, {}, std::move(message)}; }
    static FireRedAedEncoderError overflow() { return {Kind::ShapeOverflow, {}, {}}; }
};

}  // namespace vestral::models::firered_aed
