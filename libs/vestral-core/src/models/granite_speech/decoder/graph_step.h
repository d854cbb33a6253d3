#pragma once
// An upload's or compute's result, or a graph builder's failure, as a Granite decoder error carrying
// the step's label.
#include <cstdint>
#include <expected>
#include <numeric>
#include <utility>
#include <vector>

#include "ggml_runtime/checked_ops/common.h"
#include "ggml_runtime/graph_builder.h"
#include "ggml_runtime/graph_compute.h"
#include "models/granite_speech/decoder/decoder_error.h"

namespace vestral::models::granite_speech {

inline std::expected<void, GraniteDecoderError> at(const char* label, std::expected<void, ggml_runtime::GgmlCpuGraphError> r) {
    if (!r) return std::unexpected(GraniteDecoderError::graph(label, r.error()));
    return {};
}

// The first failure of a builder that failed.
inline std::unexpected<GraniteDecoderError> failed(const ggml_runtime::GraphBuilder& b) {
    const ggml_runtime::LabelledGraphError e = b.status().error();
    return std::unexpected(GraniteDecoderError::graph(e.label, e.error));
}

// 0, 1, ..., n - 1: positions and rows of a whole prompt.
inline std::vector<std::int32_t> counting_i32(std::uint64_t n) {
    std::vector<std::int32_t> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

}  // namespace vestral::models::granite_speech

// Runs a step that yields nothing, returning its failure.
#define GRANITE_CHECK(expr) \
    if (auto ok_ = (expr); !ok_) return std::unexpected(std::move(ok_.error()))
