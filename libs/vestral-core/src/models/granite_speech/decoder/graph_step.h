#pragma once
// A checked graph step's result as a Granite decoder error carrying the step's label.
#include <cstdint>
#include <expected>
#include <numeric>
#include <utility>
#include <vector>

#include "ggml_runtime/checked_ops/common.h"
#include "ggml_runtime/graph_compute.h"
#include "models/granite_speech/decoder/decoder_error.h"

namespace vestral::models::granite_speech {

inline std::expected<ggml_tensor*, GraniteDecoderError> at(const char* label, ggml_runtime::CheckedTensor r) {
    if (!r) return std::unexpected(GraniteDecoderError::graph(label, r.error()));
    return r->tensor;
}

inline std::expected<ggml_tensor*, GraniteDecoderError> at(ggml_runtime::Labelled<ggml_runtime::TensorHandle> r) {
    if (!r) return std::unexpected(GraniteDecoderError::graph(r.error().label, r.error().error));
    return r->tensor;
}

inline std::expected<void, GraniteDecoderError> at(const char* label, std::expected<void, ggml_runtime::GgmlCpuGraphError> r) {
    if (!r) return std::unexpected(GraniteDecoderError::graph(label, r.error()));
    return {};
}

inline std::expected<void, GraniteDecoderError> mark_graph_input(ggml_runtime::RunnerGraph& g, ggml_tensor* t, const char* label) {
    if (auto ok = ggml_runtime::entry_checks(g, "ggml_set_input", {t}); !ok) return std::unexpected(GraniteDecoderError::graph(label, ok.error()));
    ggml_set_input(t);
    return {};
}

// 0, 1, ..., n - 1: positions and rows of a whole prompt.
inline std::vector<std::int32_t> counting_i32(std::uint64_t n) {
    std::vector<std::int32_t> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

}  // namespace vestral::models::granite_speech

// Binds `var` (a tensor) to a step's result, returning its failure from the enclosing function.
#define GRANITE_TRY(var, expr)                                        \
    auto var##_r = (expr);                                            \
    if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
    ggml_tensor* var = *var##_r

// Runs a step that yields nothing, returning its failure.
#define GRANITE_CHECK(expr) \
    if (auto ok_ = (expr); !ok_) return std::unexpected(std::move(ok_.error()))
