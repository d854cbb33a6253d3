#pragma once
// An upload's or compute's failure, or a graph builder's, as a Granite decoder error carrying the
// step's label.
#include <cstdint>
#include <expected>
#include <numeric>
#include <vector>

#include "common/first_failure.h"
#include "ggml_runtime/checked_ops/common.h"
#include "ggml_runtime/graph_builder.h"
#include "ggml_runtime/graph_compute.h"
#include "models/granite_speech/decoder/decoder_error.h"

namespace vestral::models::granite_speech {

// Describes a graph error as the Granite decoder error of the step `label`.
inline auto at(const char* label) { return labelled(&GraniteDecoderError::graph, label); }

// A graph builder's first failure as a Granite decoder error.
inline GraniteDecoderError built(const ggml_runtime::LabelledGraphError& e) { return GraniteDecoderError::graph(e.label, e.error); }

// 0, 1, ..., n - 1: positions and rows of a whole prompt.
inline std::vector<std::int32_t> counting_i32(std::uint64_t n) {
    std::vector<std::int32_t> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

}  // namespace vestral::models::granite_speech

