#pragma once
// The encoder errors of both Parakeet variants: one shape, texts that differ by the family word.
#include <cstdint>
#include <string>

#include "ggml_runtime/graph_error.h"
#include "models/fastconformer/weights.h"

namespace vestral::models::fastconformer {

struct FastConformerEncoderError {
    enum class Kind : std::uint8_t { GraphBuild, GraphExecution, Shape };
    ParakeetVariant variant;
    Kind kind;
    std::string stage;  // GraphBuild
    ggml_runtime::GgmlCpuGraphError source{};  // GraphBuild
    std::string message;  // GraphExecution, Shape

    static FastConformerEncoderError graph_build(ParakeetVariant v, std::string stage, ggml_runtime::GgmlCpuGraphError source);
    static FastConformerEncoderError graph_execution(ParakeetVariant v, std::string message);
    static FastConformerEncoderError shape(ParakeetVariant v, std::string message);
    // The same for a step of a build that sets the variant on the failure it returns.
    static FastConformerEncoderError graph_build(std::string stage, ggml_runtime::GgmlCpuGraphError source) {
        return graph_build({}, std::move(stage), std::move(source));
    }
    static FastConformerEncoderError shape(std::string message) { return shape({}, std::move(message)); }
    std::string to_string() const;
};
using ParakeetCtcEncoderError = FastConformerEncoderError;
using ParakeetTdtEncoderError = FastConformerEncoderError;

}  // namespace vestral::models::fastconformer
